#include "vrel/versioned/shared_btree_map.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/versioned/btree_undo.hpp"

namespace quenlor {

namespace {

// Header offsets.
constexpr std::size_t kRoot = 8, kNodesUsed = 12, kEntries = 24, kFreeHead = 32, kWriter = 36, kVersion = 40;
constexpr std::size_t kNodesStart = 64;
constexpr std::size_t kKeysOffset = 8;
// Deeper than any tree of minimum degree 8 over 2^32 nodes: a walk past it is
// going round a cycle a writer (or damage) made.
constexpr unsigned kMaxDepth = 64;

// Shared fields are read and written as relaxed atomics: readers copy while a writer
// may be inside, and the version word alone orders what they saw.
template <class T>
T load(const std::byte* p) noexcept {
  return std::atomic_ref<T>(*const_cast<T*>(reinterpret_cast<const T*>(p))).load(std::memory_order_relaxed);
}
template <class T>
void store(std::byte* p, T v) noexcept {
  std::atomic_ref<T>(*reinterpret_cast<T*>(p)).store(v, std::memory_order_relaxed);
}

// Unsigned byte order of a private key against K shared bytes: <0, 0, >0.
int compare_key(std::span<const std::byte> key, const std::byte* shared) noexcept {
  const std::size_t n = key.size();
  if (n == 8 && reinterpret_cast<std::uintptr_t>(shared) % 8 == 0) {
    std::uint64_t a, b = load<std::uint64_t>(shared);
    std::memcpy(&a, key.data(), 8);
    a = std::byteswap(a), b = std::byteswap(b);
    return a < b ? -1 : a > b;
  }
  std::byte chunk[64];
  for (std::size_t at = 0; at < n; at += sizeof chunk) {
    const std::size_t m = std::min(sizeof chunk, n - at);
    seqlock_copy_out(shared + at, chunk, m);
    if (int c = std::memcmp(key.data() + at, chunk, m)) return c;
  }
  return 0;
}

// Where a key sits in a node of `count` keys: found at `at`, or the child and slot
// it belongs to.
struct Slot {
  std::uint32_t at;
  bool found;
};

// Moves `n` bytes within shared memory (regions may overlap), in chunks copied out
// first, in the direction that never overwrites bytes still to be moved.
void shared_move(std::byte* dst, const std::byte* src, std::size_t n) noexcept {
  if (dst == src || n == 0) return;
  std::byte chunk[256];
  if (dst < src) {
    for (std::size_t at = 0; at < n; at += sizeof chunk) {
      const std::size_t m = std::min(sizeof chunk, n - at);
      seqlock_copy_out(src + at, chunk, m);
      seqlock_copy_in(dst + at, chunk, m);
    }
  } else {
    for (std::size_t end = n; end > 0;) {
      const std::size_t m = std::min(sizeof chunk, end);
      end -= m;
      seqlock_copy_out(src + end, chunk, m);
      seqlock_copy_in(dst + end, chunk, m);
    }
  }
}

// A view of the mapped tree: the geometry's offsets and the node accessors that
// readers and the one writer share.
class Tree {
 public:
  Tree(std::byte* base, const BTreeGeometry& g) noexcept
      : base_(base),
        capacity_(g.capacity),
        usable_(std::min<std::uint64_t>(g.capacity, kNoNode)),
        k_(g.key_size),
        v_(g.value_size),
        c_(g.children_offset()),
        s_(g.node_size()) {}

  // The one writer's journal of the nodes it changes: each writer step touches a node
  // before it changes it, and a node the journal has no room for is not changed.
  void keep_changes(JournaledWrite<std::uint64_t>* write, UndoNodes* saved) noexcept {
    write_ = write;
    saved_ = saved;
  }
  bool touch(std::uint32_t n) const {
    return write_ == nullptr || saved_->save(*write_, n, node(n), static_cast<std::size_t>(s_));
  }
  // Before a few bytes of a node change, when the node as a whole does not (a later save
  // of the whole node is put back before them, so it cannot hide them).
  bool keep(const std::byte* at, std::uint64_t n) const {
    return write_ == nullptr || write_->save(at, static_cast<std::size_t>(n));
  }

  std::byte* header(std::size_t offset) const noexcept { return base_ + offset; }
  std::uint32_t root() const noexcept { return load<std::uint32_t>(header(kRoot)); }
  void set_root(std::uint32_t n) const noexcept { store(header(kRoot), n); }
  std::uint32_t free_head() const noexcept { return load<std::uint32_t>(header(kFreeHead)); }
  void set_free_head(std::uint32_t n) const noexcept { store(header(kFreeHead), n); }
  std::atomic_ref<std::uint64_t> entries() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header(kEntries)));
  }
  std::atomic_ref<std::uint32_t> nodes_used() const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(header(kNodesUsed)));
  }

  bool valid(std::uint32_t n) const noexcept { return n < capacity_; }
  std::byte* node(std::uint32_t n) const noexcept { return base_ + kNodesStart + std::uint64_t{n} * s_; }

  std::uint32_t count(std::uint32_t n) const noexcept { return load<std::uint16_t>(node(n)); }
  void set_count(std::uint32_t n, std::uint32_t c) const noexcept { store(node(n), static_cast<std::uint16_t>(c)); }
  bool leaf(std::uint32_t n) const noexcept { return load<std::uint8_t>(node(n) + 2) != 0; }
  std::byte* key(std::uint32_t n, std::uint32_t i) const noexcept { return node(n) + kKeysOffset + i * k_; }
  std::byte* value(std::uint32_t n, std::uint32_t i) const noexcept { return node(n) + c_ + 64 + i * v_; }
  std::byte* child_at(std::uint32_t n, std::uint32_t i) const noexcept { return node(n) + c_ + 4 * i; }
  std::uint32_t child(std::uint32_t n, std::uint32_t i) const noexcept { return load<std::uint32_t>(child_at(n, i)); }
  void set_child(std::uint32_t n, std::uint32_t i, std::uint32_t c) const noexcept { store(child_at(n, i), c); }

  // Binary search of the first min(count, 15) keys.
  Slot search(std::uint32_t n, std::uint32_t count, std::span<const std::byte> k) const noexcept {
    std::uint32_t lo = 0, hi = std::min(count, kBTreeMaxKeys);
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      const int c = compare_key(k, key(n, mid));
      if (c < 0) {
        hi = mid;
      } else if (c > 0) {
        lo = mid + 1;
      } else {
        return {mid, true};
      }
    }
    return {lo, false};
  }

  // ---- writer steps (the one writer is inside) ----

  void put(std::uint32_t n, std::uint32_t i, std::span<const std::byte> k, std::span<const std::byte> v) const noexcept {
    seqlock_copy_in(key(n, i), k.data(), k_);
    seqlock_copy_in(value(n, i), v.data(), v_);
  }
  // Entry `from_i` of node `from` into slot `to_i` of node `to` (different nodes, or
  // different slots of one node).
  void copy_entry(std::uint32_t to, std::uint32_t to_i, std::uint32_t from, std::uint32_t from_i) const noexcept {
    shared_move(key(to, to_i), key(from, from_i), k_);
    shared_move(value(to, to_i), value(from, from_i), v_);
  }
  // Entries [from, from + n) of node `src` to slots [to, to + n) of node `dst`.
  void move_entries(std::uint32_t dst, std::uint32_t to, std::uint32_t src, std::uint32_t from, std::uint32_t n) const noexcept {
    shared_move(key(dst, to), key(src, from), std::size_t{n} * k_);
    shared_move(value(dst, to), value(src, from), std::size_t{n} * v_);
  }
  void move_children(std::uint32_t dst, std::uint32_t to, std::uint32_t src, std::uint32_t from, std::uint32_t n) const noexcept {
    shared_move(child_at(dst, to), child_at(src, from), std::size_t{n} * 4);
  }
  void init_node(std::uint32_t n, bool is_leaf) const noexcept {
    set_count(n, 0);
    store(node(n) + 2, static_cast<std::uint8_t>(is_leaf ? 1 : 0));
    for (std::uint32_t i = 0; i <= kBTreeMaxKeys; ++i) set_child(n, i, kNoNode);
  }

  // Free list first, then the untouched end of the pool. Indices stop below kNoNode,
  // which means "none".
  std::expected<std::uint32_t, BTreeMapError::Code> take_node() const noexcept {
    const std::uint32_t head = free_head();
    if (head != kNoNode) {
      if (!valid(head) || !touch(head)) return std::unexpected(BTreeMapError::Code::Corrupt);
      const std::uint32_t next = child(head, 0);
      if (next != kNoNode && !valid(next)) return std::unexpected(BTreeMapError::Code::Corrupt);
      set_free_head(next);
      return head;
    }
    // No node of the untouched tail is kept, but the header is.
    if (!touch(kNoNode)) return std::unexpected(BTreeMapError::Code::Corrupt);
    const std::uint32_t used = nodes_used().fetch_add(1, std::memory_order_relaxed);
    if (used >= usable_) {
      nodes_used().fetch_sub(1, std::memory_order_relaxed);
      return std::unexpected(BTreeMapError::Code::Full);
    }
    return used;
  }
  void give_node(std::uint32_t n) const noexcept {
    set_child(n, 0, free_head());
    set_free_head(n);
  }

  std::uint64_t key_size() const noexcept { return k_; }
  std::uint64_t value_size() const noexcept { return v_; }

 private:
  std::byte* base_;
  std::uint64_t capacity_;
  std::uint64_t usable_;
  std::uint64_t k_, v_, c_, s_;
  JournaledWrite<std::uint64_t>* write_ = nullptr;
  UndoNodes* saved_ = nullptr;
};

using Code = BTreeMapError::Code;
template <class T>
using Step = std::expected<T, Code>;

// A child index the writer follows: refuse one out of bounds rather than write there.
// A node has at most 16 children: a position past them (what a damaged count leads
// the arithmetic to) is refused before it is read.
Step<std::uint32_t> checked_child(const Tree& t, std::uint32_t n, std::uint32_t i) {
  if (i > kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
  const std::uint32_t c = t.child(n, i);
  if (!t.valid(c)) return std::unexpected(Code::Corrupt);
  if (t.count(c) > kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
  return c;
}

// ---- insert ---------------------------------------------------------------------------

// Splits the full child i of p (p is not full): keys 8..14 go to a new node, key 7 up.
Step<void> split_child(const Tree& t, std::uint32_t p, std::uint32_t i) {
  auto x = checked_child(t, p, i);
  if (!x) return std::unexpected(x.error());
  if (t.count(p) >= kBTreeMaxKeys || t.count(*x) != kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
  if (!t.touch(p) || !t.touch(*x)) return std::unexpected(Code::Corrupt);
  auto y = t.take_node();
  if (!y) return std::unexpected(y.error());
  const bool leaf = t.leaf(*x);
  t.init_node(*y, leaf);
  t.move_entries(*y, 0, *x, 8, 7);
  if (!leaf) t.move_children(*y, 0, *x, 8, 8);
  t.set_count(*y, 7);
  const std::uint32_t pc = t.count(p);
  t.move_children(p, i + 2, p, i + 1, pc - i);
  t.set_child(p, i + 1, *y);
  t.move_entries(p, i + 1, p, i, pc - i);
  t.copy_entry(p, i, *x, 7);
  t.set_count(p, pc + 1);
  t.set_count(*x, 7);
  return {};
}

Step<bool> insert_into(const Tree& t, std::span<const std::byte> key, std::span<const std::byte> value,
                       std::span<std::byte> old) {
  const std::uint32_t root = t.root();
  if (root == kNoNode) {
    auto n = t.take_node();
    if (!n) return std::unexpected(n.error());
    t.init_node(*n, true);
    t.put(*n, 0, key, value);
    t.set_count(*n, 1);
    t.set_root(*n);
    t.entries().fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!t.valid(root) || t.count(root) > kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
  if (t.count(root) == kBTreeMaxKeys) {
    auto n = t.take_node();
    if (!n) return std::unexpected(n.error());
    t.init_node(*n, false);
    t.set_child(*n, 0, root);
    if (auto split = split_child(t, *n, 0); !split) {
      t.give_node(*n);
      return std::unexpected(split.error());
    }
    t.set_root(*n);
  }
  std::uint32_t d = t.root();
  for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
    // Never full here (the way down split it first), unless the file is damaged.
    const std::uint32_t count = t.count(d);
    if (count >= kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
    const Slot s = t.search(d, count, key);
    auto replace = [&](std::uint32_t at) -> Step<bool> {
      if (!t.keep(t.value(d, at), t.value_size())) return std::unexpected(Code::Corrupt);
      if (!old.empty()) seqlock_copy_out(t.value(d, at), old.data(), t.value_size());
      seqlock_copy_in(t.value(d, at), value.data(), t.value_size());
      return true;
    };
    if (s.found) return replace(s.at);
    if (t.leaf(d)) {
      if (!t.touch(d)) return std::unexpected(Code::Corrupt);
      t.move_entries(d, s.at + 1, d, s.at, count - s.at);
      t.put(d, s.at, key, value);
      t.set_count(d, count + 1);
      t.entries().fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    auto x = checked_child(t, d, s.at);
    if (!x) return std::unexpected(x.error());
    if (t.count(*x) < kBTreeMaxKeys) {
      d = *x;
      continue;
    }
    if (auto split = split_child(t, d, s.at); !split) return std::unexpected(split.error());
    const int c = compare_key(key, t.key(d, s.at));
    if (c == 0) return replace(s.at);
    auto next = checked_child(t, d, c < 0 ? s.at : s.at + 1);
    if (!next) return std::unexpected(next.error());
    d = *next;
  }
  return std::unexpected(Code::Corrupt);
}

// ---- remove ---------------------------------------------------------------------------

// Children i and i+1 of x become one node under child i, with x's key i between them.
Step<std::uint32_t> merge_children(const Tree& t, std::uint32_t x, std::uint32_t i) {
  auto l = checked_child(t, x, i);
  auto r = checked_child(t, x, i + 1);
  if (!l || !r) return std::unexpected(Code::Corrupt);
  const std::uint32_t lc = t.count(*l), rc = t.count(*r), xc = t.count(x);
  if (lc + rc + 1 > kBTreeMaxKeys || i >= xc || xc > kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
  if (!t.touch(x) || !t.touch(*l) || !t.touch(*r)) return std::unexpected(Code::Corrupt);
  t.copy_entry(*l, lc, x, i);
  t.move_entries(*l, lc + 1, *r, 0, rc);
  if (!t.leaf(*l)) t.move_children(*l, lc + 1, *r, 0, rc + 1);
  t.set_count(*l, lc + rc + 1);
  t.move_entries(x, i, x, i + 1, xc - 1 - i);
  t.move_children(x, i + 1, x, i + 2, xc - 1 - i);
  t.set_count(x, xc - 1);
  t.give_node(*r);
  return *l;
}

// Child lo of x takes one key through x from its left sibling.
void rotate_right(const Tree& t, std::uint32_t x, std::uint32_t lo, std::uint32_t c, std::uint32_t left) {
  const std::uint32_t cc = t.count(c), sc = t.count(left);
  t.move_entries(c, 1, c, 0, cc);
  if (!t.leaf(c)) {
    t.move_children(c, 1, c, 0, cc + 1);
    t.set_child(c, 0, t.child(left, sc));
  }
  t.copy_entry(c, 0, x, lo - 1);
  t.copy_entry(x, lo - 1, left, sc - 1);
  t.set_count(left, sc - 1);
  t.set_count(c, cc + 1);
}

// Child lo of x takes one key through x from its right sibling.
void rotate_left(const Tree& t, std::uint32_t x, std::uint32_t lo, std::uint32_t c, std::uint32_t right) {
  const std::uint32_t cc = t.count(c), sc = t.count(right);
  t.copy_entry(c, cc, x, lo);
  if (!t.leaf(c)) t.set_child(c, cc + 1, t.child(right, 0));
  t.copy_entry(x, lo, right, 0);
  t.move_entries(right, 0, right, 1, sc - 1);
  if (!t.leaf(right)) t.move_children(right, 0, right, 1, sc);
  t.set_count(right, sc - 1);
  t.set_count(c, cc + 1);
}

// The leaf at the end of the walk down children[0] (or children[count]) from n.
Step<std::uint32_t> edge_leaf(const Tree& t, std::uint32_t n, bool last) {
  for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
    if (t.leaf(n)) return n;
    auto next = checked_child(t, n, last ? t.count(n) : 0);
    if (!next) return std::unexpected(next.error());
    n = *next;
  }
  return std::unexpected(Code::Corrupt);
}

// Removes `key` below the root, fixing every child to at least 8 keys before entering
// it. The value found goes into `out`; the inner removals a replacement from a
// predecessor or successor needs drop theirs.
Step<bool> remove_from(const Tree& t, std::uint32_t x, std::span<const std::byte> key, std::span<std::byte> out) {
  std::vector<std::byte> moved_key;  // the predecessor or successor now to remove
  bool found = false;
  for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
    const std::uint32_t count = t.count(x);
    if (count > kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
    const Slot s = t.search(x, count, key);
    if (s.found) {
      if (!found) seqlock_copy_out(t.value(x, s.at), out.data(), t.value_size());
      found = true;
      if (t.leaf(x)) {
        if (!t.touch(x)) return std::unexpected(Code::Corrupt);
        t.move_entries(x, s.at, x, s.at + 1, count - 1 - s.at);
        t.set_count(x, count - 1);
        return true;
      }
      auto l = checked_child(t, x, s.at);
      auto r = checked_child(t, x, s.at + 1);
      if (!l || !r) return std::unexpected(Code::Corrupt);
      if (t.count(*l) >= 8 || t.count(*r) >= 8) {
        const bool from_left = t.count(*l) >= 8;
        auto leaf = edge_leaf(t, from_left ? *l : *r, from_left);
        if (!leaf) return std::unexpected(leaf.error());
        const std::uint32_t lc = t.count(*leaf);
        if (lc == 0 || lc > kBTreeMaxKeys) return std::unexpected(Code::Corrupt);
        const std::uint32_t at = from_left ? lc - 1 : 0;
        moved_key.resize(t.key_size());
        seqlock_copy_out(t.key(*leaf, at), moved_key.data(), moved_key.size());
        if (!t.touch(x)) return std::unexpected(Code::Corrupt);
        t.copy_entry(x, s.at, *leaf, at);
        key = moved_key;
        x = from_left ? *l : *r;
        continue;
      }
      auto merged = merge_children(t, x, s.at);
      if (!merged) return std::unexpected(merged.error());
      x = *merged;
      continue;
    }
    if (t.leaf(x)) return found;
    auto c = checked_child(t, x, s.at);
    if (!c) return std::unexpected(c.error());
    if (t.count(*c) >= 8) {
      x = *c;
      continue;
    }
    const std::uint32_t lo = s.at;
    if (lo > 0) {
      auto left = checked_child(t, x, lo - 1);
      if (!left) return std::unexpected(left.error());
      if (t.count(*left) >= 8) {
        if (!t.touch(x) || !t.touch(*c) || !t.touch(*left)) return std::unexpected(Code::Corrupt);
        rotate_right(t, x, lo, *c, *left);
        x = *c;
        continue;
      }
    }
    if (lo == count) {
      auto merged = merge_children(t, x, lo - 1);
      if (!merged) return std::unexpected(merged.error());
      x = *merged;
      continue;
    }
    auto right = checked_child(t, x, lo + 1);
    if (!right) return std::unexpected(right.error());
    if (t.count(*right) <= 7) {
      auto merged = merge_children(t, x, lo);
      if (!merged) return std::unexpected(merged.error());
      x = *merged;
      continue;
    }
    if (!t.touch(x) || !t.touch(*c) || !t.touch(*right)) return std::unexpected(Code::Corrupt);
    rotate_left(t, x, lo, *c, *right);
    x = *c;
  }
  return std::unexpected(Code::Corrupt);
}

Step<bool> remove_key(const Tree& t, std::span<const std::byte> key, std::span<std::byte> out) {
  const std::uint32_t root = t.root();
  if (root == kNoNode) return false;
  if (!t.valid(root)) return std::unexpected(Code::Corrupt);
  auto found = remove_from(t, root, key, out);
  if (!found) return found;
  if (t.count(root) == 0) {
    if (!t.touch(root)) return std::unexpected(Code::Corrupt);
    t.set_root(t.leaf(root) ? kNoNode : t.child(root, 0));
    t.give_node(root);
  }
  if (*found) t.entries().fetch_sub(1, std::memory_order_relaxed);
  return found;
}

// ---- lookups ----------------------------------------------------------------------------

enum class Walk : std::uint8_t { Found, Absent, Torn };

Walk walk_get(const Tree& t, std::span<const std::byte> key, std::span<std::byte> value) {
  std::uint32_t n = t.root();
  if (n == kNoNode) return Walk::Absent;
  for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
    if (!t.valid(n)) return Walk::Torn;
    const std::uint32_t count = t.count(n);
    if (count > kBTreeMaxKeys) return Walk::Torn;
    const Slot s = t.search(n, count, key);
    if (s.found) {
      seqlock_copy_out(t.value(n, s.at), value.data(), t.value_size());
      return Walk::Found;
    }
    if (t.leaf(n)) return Walk::Absent;
    n = t.child(n, s.at);
    if (n == kNoNode) return Walk::Absent;
  }
  return Walk::Torn;
}

// Every node on the way holds at least one key while no writer is inside; an empty
// one is a torn read like an index out of bounds.
Walk walk_edge(const Tree& t, bool last, std::span<std::byte> key, std::span<std::byte> value) {
  std::uint32_t n = t.root();
  if (n == kNoNode) return Walk::Absent;
  for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
    if (!t.valid(n)) return Walk::Torn;
    const std::uint32_t count = t.count(n);
    if (count == 0 || count > kBTreeMaxKeys) return Walk::Torn;
    if (t.leaf(n)) {
      const std::uint32_t at = last ? count - 1 : 0;
      seqlock_copy_out(t.key(n, at), key.data(), t.key_size());
      seqlock_copy_out(t.value(n, at), value.data(), t.value_size());
      return Walk::Found;
    }
    n = t.child(n, last ? count : 0);
  }
  return Walk::Torn;
}

BTreeMapError give_up(SeqlockWaitEnd why) {
  switch (why) {
    case SeqlockWaitEnd::Busy: return {Code::Busy};
    case SeqlockWaitEnd::Stalled: return {Code::WriterStalled};
    case SeqlockWaitEnd::Interrupted: break;
  }
  return {Code::Interrupted};
}

// One walk between two equal even readings of the version word, retried while a
// writer is inside. A torn walk under a settled word is a damaged file.
template <class WalkFn>
std::expected<bool, BTreeMapError> read_walk(std::byte* base, UndoArea area, BTreeWait wait, WalkFn&& walk) {
  auto* word = reinterpret_cast<std::uint64_t*>(base + kVersion);
  const Seqlock<std::uint64_t> lock(word);
  Walk seen = Walk::Torn;
  // A writer whose process lives is waited for, however slow; the write of one that
  // ended inside is rolled back from the journal, or (none kept) ends the walk.
  auto done = seqlock_attempt_or_wait(
      [&] { return lock.version(); }, wait,
      [&]() -> std::optional<Walk> {
        if (lock.try_read([&] { seen = walk(); }, 1)) return seen;
        return std::nullopt;
      },
      [&] { return undo_stalled_write(word, reinterpret_cast<std::uint32_t*>(base + kWriter), area); },
      kSeqlockLivenessProbe);
  if (!done) return std::unexpected(give_up(done.error()));
  if (*done == Walk::Torn) return std::unexpected(BTreeMapError{Code::Corrupt});
  return *done == Walk::Found;
}

}  // namespace

std::string BTreeMapError::debug() const {
  if (journal) return undo_journal_debug(BTreeMapError{code, kind}.debug());
  switch (code) {
    case Code::Full: return "Full";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::InvalidConfig: return "InvalidConfig";
    case Code::WriterStalled:
      return "WriterStalled: a writer stopped inside its write and never finished; the map cannot be trusted "
             "until it is cleared";
    case Code::Corrupt: return "Corrupt: the file holds a node count or index out of bounds";
    case Code::Busy: return "Busy";
    case Code::Interrupted: return "Interrupted";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

std::uint64_t BTreeGeometry::children_offset() const noexcept {
  return file_kinds::add(8, file_kinds::roundup(file_kinds::mul(15, key_size), 4));
}
std::uint64_t BTreeGeometry::node_size() const noexcept {
  using namespace file_kinds;
  return roundup(add(add(children_offset(), 64), mul(15, value_size)), 8);
}
std::uint64_t BTreeGeometry::file_length() const noexcept {
  return file_kinds::add(kNodesStart, file_kinds::mul(capacity, node_size()));
}
namespace {
constexpr const SizeRange& kKeySize = SharedBTreeMap::kKeySize;
constexpr const SizeRange& kValueSize = SharedBTreeMap::kValueSize;
}  // namespace

SizeRange BTreeGeometry::capacity_range() const noexcept {
  const bool sized = kKeySize.admits(key_size) && kValueSize.admits(value_size);
  const BTreeGeometry nodes = sized ? *this : BTreeGeometry{0, 1, 0};
  return counted_in_file("capacity", 1, kNodesStart, nodes.node_size(), "nodes");
}

namespace {

std::expected<FileKind, BTreeMapError> kind_of(const BTreeGeometry& g, std::uint64_t tag) {
  if (!kKeySize.check(g.key_size) || !kValueSize.check(g.value_size)) {
    return std::unexpected(BTreeMapError{Code::InvalidConfig});
  }
  if (g.file_length() > kMaxFileLength) {
    g.capacity_range().refuse(g.capacity);
    return std::unexpected(BTreeMapError::io(IoErrorKind::InvalidData));
  }
  return file_kinds::btree(g.capacity, g.node_size(), g.key_size, g.value_size, tag);
}

}  // namespace

std::expected<SharedBTreeMap, BTreeMapError> SharedBTreeMap::create_or_attach(std::string_view path,
                                                                              const BTreeGeometry& geometry,
                                                                              std::uint64_t tag) {
  auto kind = kind_of(geometry, tag);
  if (!kind) return std::unexpected(kind.error());
  auto journal_path = sibling_path(path, ".undo");
  if (!journal_path) return std::unexpected(BTreeMapError::io(journal_path.error().kind()));
  StructureJournal journal(std::move(*journal_path), 1, undo_area_bytes(geometry));
  auto mapped = create_or_attach_checked(path, *kind, [&](std::span<std::byte> m) {
    journal.structure_built();
    store_u32(m, kRoot, kNoNode);
    store_u64(m, 16, geometry.capacity);
    store_u32(m, kFreeHead, kNoNode);
    store_u32(m, 48, static_cast<std::uint32_t>(geometry.key_size));
    store_u32(m, 52, static_cast<std::uint32_t>(geometry.value_size));
    store_u64(m, 56, tag);
  });
  if (!mapped) return std::unexpected(attach_error_as<BTreeMapError>(mapped.error()));
  SharedBTreeMap map(std::move(*mapped), geometry);
  if (auto adopted = map.add_journal(path, &journal); !adopted) return std::unexpected(adopted.error());
  return map;
}

std::expected<SharedBTreeMap, BTreeMapError> SharedBTreeMap::open(std::string_view path,
                                                                  const BTreeGeometry& geometry, std::uint64_t tag) {
  auto kind = kind_of(geometry, tag);
  if (!kind) return std::unexpected(kind.error());
  // A map of no nodes is none a constructor makes (kind_of refused one too long for a
  // file): refused before the path is looked at.
  if (!geometry.capacity_range().check(geometry.capacity)) return std::unexpected(BTreeMapError::layout_mismatch());
  auto mapped = open_existing(path, *kind);
  if (!mapped) return std::unexpected(attach_error_as<BTreeMapError>(mapped.error()));
  SharedBTreeMap map(std::move(*mapped), geometry);
  if (auto journal = map.add_journal(path, nullptr); !journal) return std::unexpected(journal.error());
  return map;
}

std::uint64_t SharedBTreeMap::undo_area_bytes(const BTreeGeometry& geometry) noexcept {
  // One save for the header fields, one per node a write can change.
  return UndoJournal::area_bytes(1 + btree_nodes_one_write_changes(geometry.capacity),
                                 std::max<std::uint64_t>(geometry.node_size(), 64));
}

std::expected<void, BTreeMapError> SharedBTreeMap::add_journal(std::string_view path, StructureJournal* made) {
  if (made != nullptr) {
    auto journal = made->finish();
    if (!journal) return std::unexpected(attach_error_as<BTreeMapError>(journal.error()).of_journal());
    journal_ = std::move(*journal);
    return {};
  }
  auto at = sibling_path(path, ".undo");
  if (!at) return std::unexpected(BTreeMapError::io(at.error().kind()));
  // A map made before writes were journaled has none until a constructor makes it.
  auto found = UndoJournal::attach_if_present(*at, 1, undo_area_bytes(geometry_));
  if (!found) return std::unexpected(attach_error_as<BTreeMapError>(found.error()).of_journal());
  if (*found) journal_ = std::move(**found);
  return {};
}

std::uint64_t SharedBTreeMap::entries() const noexcept { return load<std::uint64_t>(file_.base() + kEntries); }
std::uint32_t SharedBTreeMap::nodes_used() const noexcept { return load<std::uint32_t>(file_.base() + kNodesUsed); }

std::expected<bool, BTreeMapError> SharedBTreeMap::get(std::span<const std::byte> key, std::span<std::byte> value,
                                                       BTreeWait wait) const {
  if (key.size() != geometry_.key_size || value.size() < geometry_.value_size) {
    return std::unexpected(BTreeMapError{Code::InvalidConfig});
  }
  const Tree t(file_.base(), geometry_);
  return read_walk(file_.base(), undo_area(), wait, [&] { return walk_get(t, key, value); });
}

std::expected<bool, BTreeMapError> SharedBTreeMap::edge(Edge which, std::span<std::byte> key_out,
                                                        std::span<std::byte> value, BTreeWait wait) const {
  if (key_out.size() < geometry_.key_size || value.size() < geometry_.value_size) {
    return std::unexpected(BTreeMapError{Code::InvalidConfig});
  }
  const Tree t(file_.base(), geometry_);
  return read_walk(file_.base(), undo_area(), wait, [&] { return walk_edge(t, which == Edge::Last, key_out, value); });
}

std::expected<bool, BTreeMapError> SharedBTreeMap::first(std::span<std::byte> key_out, std::span<std::byte> value,
                                                         BTreeWait wait) const {
  return edge(Edge::First, key_out, value, wait);
}
std::expected<bool, BTreeMapError> SharedBTreeMap::last(std::span<std::byte> key_out, std::span<std::byte> value,
                                                        BTreeWait wait) const {
  return edge(Edge::Last, key_out, value, wait);
}

std::uint64_t* SharedBTreeMap::version_word() const noexcept {
  return reinterpret_cast<std::uint64_t*>(file_.base() + kVersion);
}

// The one writer, named in the header's writer word, its changes journaled. A writer
// whose process ended inside is rolled back before this one enters; one that kept no
// journal left the tree half changed: only a clear (`heals`) takes its write over and
// closes it, any other change answers WriterStalled.
template <class Change>
auto SharedBTreeMap::write(BTreeWait wait, Change&& change, bool heals) {
  auto inside = JournaledWrite<std::uint64_t>::enter(version_word(),
                                                     reinterpret_cast<std::uint32_t*>(file_.base() + kWriter),
                                                     undo_area(), wait,
                                                     heals ? Unrecoverable::Take : Unrecoverable::Refuse);
  using Result = decltype(change(std::declval<const Tree&>()));
  if (!inside) return Result(std::unexpected(give_up(inside.error())));
  // The header fields a write changes (root, nodes used, entries, free head) are saved
  // with its first node; the writer word and the version are the guard's.
  Tree tree(file_.base(), geometry_);
  UndoNodes saved(tree.nodes_used().load(std::memory_order_relaxed), file_.base() + kRoot, kWriter - kRoot);
  tree.keep_changes(&*inside, &saved);
  auto result = change(tree);
  // Damage met half way (or a journal too small for it) leaves nothing half done.
  if (!result && result.error().code == Code::Corrupt) (void)inside->undo();
  if (write_pause_for_tests) [[unlikely]] write_pause_for_tests();
  inside->leave();
  return result;
}

std::expected<bool, BTreeMapError> SharedBTreeMap::insert(std::span<const std::byte> key,
                                                          std::span<const std::byte> value, std::span<std::byte> old,
                                                          BTreeWait wait) {
  if (key.size() != geometry_.key_size || value.size() != geometry_.value_size ||
      (!old.empty() && old.size() < geometry_.value_size)) {
    return std::unexpected(BTreeMapError{Code::InvalidConfig});
  }
  return write(wait, [&](const Tree& t) -> std::expected<bool, BTreeMapError> {
    auto r = insert_into(t, key, value, old);
    if (!r) return std::unexpected(BTreeMapError{r.error()});
    return *r;
  });
}

std::expected<bool, BTreeMapError> SharedBTreeMap::remove(std::span<const std::byte> key, std::span<std::byte> value,
                                                          BTreeWait wait) {
  if (key.size() != geometry_.key_size || value.size() < geometry_.value_size) {
    return std::unexpected(BTreeMapError{Code::InvalidConfig});
  }
  return write(wait, [&](const Tree& t) -> std::expected<bool, BTreeMapError> {
    auto r = remove_key(t, key, value);
    if (!r) return std::unexpected(BTreeMapError{r.error()});
    return *r;
  });
}

std::expected<void, BTreeMapError> SharedBTreeMap::clear(BTreeWait wait) {
  auto empty = [&](const Tree& t) -> std::expected<void, BTreeMapError> {
    if (!t.touch(kNoNode)) return std::unexpected(BTreeMapError{Code::Corrupt});  // the header
    t.set_root(kNoNode);
    t.set_free_head(kNoNode);
    t.nodes_used().store(0, std::memory_order_relaxed);
    t.entries().store(0, std::memory_order_relaxed);
    return {};
  };
  // A writer whose process ended inside is taken over: what it left is thrown away whole.
  return write(wait, empty, true);
}

std::expected<void, BTreeMapError> SharedBTreeMap::flush() const {
  auto done = file_.flush(FlushMode::Sync);
  if (!done) return std::unexpected(BTreeMapError::io(done.error().kind()));
  return {};
}

}  // namespace quenlor
