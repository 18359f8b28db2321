// What one write of a B-tree of minimum degree 8 (both node pools of this folder: the
// versioned map's and BTreeMap's) can change, for the size of its undo journal
// (undo_journal.hpp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

// The most nodes one put or removal changes in a valid tree of `capacity` nodes. The
// tallest such tree has a root and, on each level below, at least 2 x 8^(level - 2)
// nodes, since every node but the root keeps 8 children or more. A write changes at
// most three nodes on each level of its path (the node, the child it splits, borrows
// into or merges, and the sibling or the new half) and a few more at the root; never
// more nodes than there are. A deeper tree than its capacity allows is damaged: a write
// that meets one runs out of room in its journal and changes nothing.
constexpr std::uint64_t btree_nodes_one_write_changes(std::uint64_t capacity) {
  std::uint64_t height = 1, least = 1, level = 2;
  while (least <= capacity - std::min(capacity, level)) {
    least += level;
    level = file_kinds::mul(level, 8);
    ++height;
  }
  return std::min(capacity, 3 * height + 8);
}

static_assert(btree_nodes_one_write_changes(1) == 1);
static_assert(btree_nodes_one_write_changes(256) == 20);            // four levels at most
static_assert(btree_nodes_one_write_changes(0xFFFF'FFFEu) == 44);  // twelve

}  // namespace quenlor
