// The versioned node pool read directly, and its invariants, for the tests of the
// versioned and laned maps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vrel/versioned/versioned_btree.hpp"

namespace quenlor::testing {

// The pool file read directly, for the invariants.
struct PoolView {
  const std::byte* base;
  template <class T>
  T at(std::size_t off) const {
    // Copied out byte by byte, since `base` is raw bytes; nothing checks `off`, so callers must
    // bound a node index first.
    T v;
    std::memcpy(&v, base + off, sizeof v);
    return v;
  }
  std::uint32_t root() const { return at<std::uint32_t>(8); }
  std::uint32_t taken() const { return at<std::uint32_t>(12); }
  std::uint64_t capacity() const { return at<std::uint64_t>(16); }
  std::uint64_t entries() const { return at<std::uint64_t>(24); }
  std::uint32_t free_head() const { return at<std::uint32_t>(32); }
  std::uint64_t version() const { return at<std::uint64_t>(40); }
  // Nodes follow a 64-byte header, 552 bytes each: node 2 starts at 64 + 1104 = 1168.
  std::size_t node(std::uint32_t n) const { return 64 + 552 * std::size_t{n}; }
  std::uint32_t count(std::uint32_t n) const { return at<std::uint16_t>(node(n)); }
  bool leaf(std::uint32_t n) const { return at<std::uint8_t>(node(n) + 2) == 1; }
  // Fifteen 8-byte keys fill bytes 8 to 127 of a node, so the child indexes start at 128.
  std::uint64_t key(std::uint32_t n, std::uint32_t j) const { return at<std::uint64_t>(node(n) + 8 + 8 * j); }
  std::uint32_t child(std::uint32_t n, std::uint32_t j) const { return at<std::uint32_t>(node(n) + 128 + 4 * j); }
};
inline PoolView view(const VersionedBTree& t) { return {t.mapping().base()}; }

// Checks every invariant of a pool at rest; answers the keys in order.
inline std::vector<std::uint64_t> check_invariants(const VersionedBTree& tree) {
  const PoolView p = view(tree);
  std::vector<std::uint64_t> keys;
  std::vector<bool> in_tree(p.capacity()), free(p.capacity());
  std::uint64_t tree_nodes = 0, free_nodes = 0;
  int leaf_depth = -1;
  auto walk = [&](auto&& self, std::uint32_t n, int depth) -> void {
    // Both bounds come before the index is used on `in_tree` or to read the node.
    ASSERT_LT(n, p.capacity());
    ASSERT_LT(n, p.taken()) << "a node of the untouched tail is in the tree";
    ASSERT_FALSE(in_tree[n]) << "node " << n << " is reached twice";
    // Marked before descending, so a child that points back to an ancestor fails above instead of
    // recursing forever.
    in_tree[n] = true;
    ++tree_nodes;
    const std::uint32_t c = p.count(n);
    ASSERT_LE(c, 15u);
    // The root alone may hold fewer than 7 keys, but not none: an empty tree has kNone as its
    // root.
    if (depth == 0) {
      ASSERT_GE(c, 1u);
    } else {
      ASSERT_GE(c, 7u) << "node " << n << " below the minimum";
    }
    if (p.leaf(n)) {
      if (leaf_depth < 0) leaf_depth = depth;
      ASSERT_EQ(leaf_depth, depth) << "leaves at two depths";
      for (std::uint32_t j = 0; j < c; ++j) keys.push_back(p.key(n, j));
      return;
    }
    // An inner node with c keys has c + 1 children; taking child j, then key j, yields the keys in
    // ascending order.
    for (std::uint32_t j = 0; j <= c; ++j) {
      self(self, p.child(n, j), depth + 1);
      // A failed ASSERT returns only from its own call of the lambda, so each level has to stop
      // here too.
      if (::testing::Test::HasFatalFailure()) return;
      if (j < c) keys.push_back(p.key(n, j));
    }
  };
  EXPECT_EQ(p.version() % 2, 0u);
  if (p.root() != VersionedBTree::kNone) walk(walk, p.root(), 0);
  if (::testing::Test::HasFatalFailure()) return keys;
  // Strictly less, so a duplicate key fails as well.
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << "keys out of order";
  EXPECT_EQ(p.entries(), keys.size());
  // The free list is linked through child slot 0 of each free node.
  for (std::uint32_t n = p.free_head(); n != VersionedBTree::kNone; n = p.child(n, 0)) {
    // A node met again means a cycle: without the break the loop would not end.
    if (n >= p.taken() || free[n]) {
      ADD_FAILURE() << "the free list holds node " << n << " twice or from the tail";
      break;
    }
    EXPECT_FALSE(in_tree[n]) << "node " << n << " both in the tree and free";
    free[n] = true;
    ++free_nodes;
  }
  // With no node in both sets, a smaller sum means a leaked node: 5 taken, 3 in the tree and 1
  // free leaves one lost.
  EXPECT_EQ(tree_nodes + free_nodes, p.taken()) << "a taken node is neither in the tree nor free";
  return keys;
}

}  // namespace quenlor::testing
