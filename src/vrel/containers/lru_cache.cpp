/*
 * Keeps a bounded cache in two mapped files: an index from key to a 4-byte node number, and a
 * linked list whose nodes hold key and value, with the latest written or touched at the front. put
 * and touch take the old node out, push a new one at the front and then point the index at it;
 * eviction pops the back node and clears the index by the key found there. The two files change in
 * separate steps, so an index entry can be stale, which is why the key inside a node is compared
 * with the one asked for.
 */
#include "vrel/containers/lru_cache.hpp"

#include <cstring>
#include <vector>

#include "vrel/files/file_kinds.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

std::string LruError::debug() const {
  switch (code) {
    case Code::WrongSize:
      return "WrongSize { expected: " + std::to_string(expected) + ", found: " + std::to_string(found) + " }";
    case Code::Map: return "Map(" + map.debug() + ")";
    case Code::List: return "List(" + list.debug() + ")";
    case Code::ZeroCapacity: return "ZeroCapacity";
  }
  return "ZeroCapacity";
}

namespace {

constexpr std::uint64_t kListTag = file_kinds::tag8("LRUCACHE");

constexpr SizeRange value_size_range(std::uint64_t key_size) { return RawLruCache::value_size_range(key_size); }

// A node's element (key, then value): on the stack for the usual sizes.
class Element {
 public:
  // Up to 128 bytes stay in the inline array: a 16-byte key with a 64-byte value needs 80, while
  // one with a 200-byte value needs 216 and goes to the heap. The inline bytes start
  // uninitialised, so they must be filled before they are read.
  explicit Element(std::uint64_t n) : n_(n) {
    if (n > sizeof(inline_)) heap_.resize(n);
  }
  // The span points into this object or its heap block, so it must not outlive the Element.
  std::span<std::byte> bytes() noexcept { return {heap_.empty() ? inline_ : heap_.data(), n_}; }

 private:
  std::uint64_t n_;
  std::byte inline_[128];
  std::vector<std::byte> heap_;
};

std::uint32_t node_number(std::span<const std::byte> v) {
  std::uint32_t n;
  // Copied rather than cast, since a byte buffer need not be aligned for a 32-bit read. The 4
  // matches the value size the index is made with, and index_node writes the number in the same
  // native byte order.
  std::memcpy(&n, v.data(), 4);
  return n;
}

}  // namespace

// The element is the key followed directly by the value. For a 5-byte key and an 8-byte value it
// is 13 bytes, and the last figure is 13 rounded up to 16, plus 8, which gives 24.
NodeGeometry RawLruCache::node_geometry(std::uint64_t key_size, std::uint64_t value_size) noexcept {
  const std::uint64_t e = file_kinds::add(key_size, value_size);
  return {e, NodeGeometry::link_offset_for(e), file_kinds::add(file_kinds::roundup(e, 8), 8)};
}

template <bool Create>
std::expected<RawLruCache, LruError> RawLruCache::make(std::string_view path, std::uint64_t capacity,
                                                       std::uint64_t key_size, std::uint64_t value_size) {
  // Geometry no file can hold is refused before either file is touched.
  const auto refused = [](auto e) { return std::unexpected(LruError::of(e)); };
  if (capacity == 0) {
    kCapacity.refuse(capacity);
    return std::unexpected(LruError::zero_capacity());
  }
  // The value's range depends on the key size, so the key is checked first and a bad one stops the
  // test there. The lines below only choose which error to report: a zero size becomes WrongSize
  // with expected 1 and found 0.
  if (!kKeySize.check(key_size) || !value_size_range(key_size).check(value_size)) {
    if (key_size == 0 || value_size == 0) return std::unexpected(LruError::wrong_size(1, 0));
    if (key_size > kMaxKeySize) return refused(HashMapError::of(HashMapError::Code::PayloadTooLarge));
    return refused(ListError::of(RegionError::layout_mismatch()));  // a node of more than 2^32 - 1 bytes
  }
  if (!kCapacity.check(capacity)) {
    if (capacity > kMaxCapacity) return refused(ListError::of(RegionError::layout_mismatch()));
    return refused(HashMapError::layout_mismatch());  // an index past 32 bits
  }
  const NodeGeometry g = node_geometry(key_size, value_size);
  // Both file names derive from the one path the caller gives. If neither can be formed, the index
  // path's error is the one returned.
  auto index_path = sibling_path(path, ".lrumap.bin");
  auto list_path = sibling_path(path, ".lrulist.bin");
  if (!index_path || !list_path) {
    return std::unexpected(LruError::of(HashMapError::io(index_path ? list_path.error().kind() : index_path.error().kind())));
  }
  // The index's slots and the list's length both derive from the capacity, and the node layout
  // from the two sizes, so processes sharing a cache have to pass the same three numbers.
  const std::uint64_t slots = file_kinds::lru_map_slots(capacity);
  auto index = Create ? RawHashMap::create_or_attach(*index_path, slots, key_size, 4)
                      : RawHashMap::open(*index_path, slots, key_size, 4);
  if (!index) return std::unexpected(LruError::of(index.error()));
  auto list = Create ? NodeList::create_or_attach(*list_path, g, capacity + 2, 8, kListTag)
                     : NodeList::open(*list_path, g, capacity + 2, 8, kListTag);
  if (!list) return std::unexpected(LruError::of(list.error()));
  return RawLruCache(std::move(*index), std::move(*list), capacity, key_size, value_size);
}

std::expected<RawLruCache, LruError> RawLruCache::create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                   std::uint64_t key_size, std::uint64_t value_size) {
  return make<true>(path, capacity, key_size, value_size);
}

std::expected<RawLruCache, LruError> RawLruCache::open(std::string_view path, std::uint64_t capacity,
                                                       std::uint64_t key_size, std::uint64_t value_size) {
  return make<false>(path, capacity, key_size, value_size);
}

// Answers 0 for a key without a usable node, so 0 is never a valid node number to a caller. The
// key in the node is not compared here; callers do that once they hold the element.
std::expected<std::uint32_t, LruError> RawLruCache::node_of(std::span<const std::byte> key,
                                                            const Interrupt& stop) const {
  std::byte number[4];
  auto found = index_.get(key, number, stop);
  if (!found) return std::unexpected(LruError::of(found.error()));
  if (!*found) return 0;
  const std::uint32_t i = node_number(number);
  return list_.linked(i) ? i : 0;  // a node number out of range, or a node no longer linked
}

std::expected<void, LruError> RawLruCache::index_node(std::span<const std::byte> key, std::uint32_t node,
                                                      const Interrupt& stop) {
  auto done = index_.upsert(key, std::as_bytes(std::span(&node, 1)), stop);
  if (!done) return std::unexpected(LruError::of(done.error()));
  return {};
}

// A plain read: the node keeps its place, so a hit does not protect the entry from eviction unless
// touch is called as well. `out` is written only after the key matched and stays as it was on a
// miss.
std::expected<bool, LruError> RawLruCache::get(std::span<const std::byte> key, std::span<std::byte> out,
                                               const Interrupt& stop) const {
  if (key.size() != key_size_) return std::unexpected(LruError::wrong_size(key_size_, key.size()));
  if (out.size() != value_size_) return std::unexpected(LruError::wrong_size(value_size_, out.size()));
  std::byte number[4];
  auto found = index_.get(key, number, stop);
  if (!found) return std::unexpected(LruError::of(found.error()));
  const std::uint32_t i = *found ? node_number(number) : 0;
  // The number comes from a shared file, so it is held below the list's slot count before it is
  // used to address a node.
  if (i == 0 || i >= list_.slots()) return false;
  Element e(key_size_ + value_size_);
  if (auto read = list_.get(i, e.bytes()); !read) return std::unexpected(LruError::of(read.error()));
  if (std::memcmp(e.bytes().data(), key.data(), key_size_) != 0) return false;  // a stale index entry
  std::memcpy(out.data(), e.bytes().data() + key_size_, value_size_);
  return true;
}

// Answers true when the key already had a node and its value was replaced, false when it is new.
// With capacity 2 and b, a from front to back, putting c evicts a and leaves c, b; putting b then
// unlinks it and leaves b, c without an eviction.
std::expected<bool, LruError> RawLruCache::put(std::span<const std::byte> key, std::span<const std::byte> value,
                                               const Interrupt& stop) {
  if (key.size() != key_size_) return std::unexpected(LruError::wrong_size(key_size_, key.size()));
  if (value.size() != value_size_) return std::unexpected(LruError::wrong_size(value_size_, value.size()));
  Element fresh(key_size_ + value_size_), old(key_size_ + value_size_);
  std::memcpy(fresh.bytes().data(), key.data(), key_size_);
  std::memcpy(fresh.bytes().data() + key_size_, value.data(), value_size_);
  auto i = node_of(key, stop);
  if (!i) return std::unexpected(i.error());
  bool held = false;
  if (*i != 0) {
    if (auto gone = list_.unlink(*i, old.bytes()); !gone) return std::unexpected(LruError::of(gone.error()));
    held = std::memcmp(old.bytes().data(), key.data(), key_size_) == 0;
  } else if (list_.len() >= capacity_) {
    Element evicted(key_size_ + value_size_);
    auto out = evicted.bytes();
    if (auto e = evict_tail(out.first(key_size_), out.subspan(key_size_), stop); !e) return std::unexpected(e.error());
  }
  auto j = list_.push_front(fresh.bytes());
  if (!j) return std::unexpected(LruError::of(j.error()));
  // The index is written last, so it is not pointed at the new node before that node holds its key
  // and value.
  if (auto indexed = index_node(key, *j, stop); !indexed) return std::unexpected(indexed.error());
  return held;
}

std::expected<bool, LruError> RawLruCache::touch(std::span<const std::byte> key, const Interrupt& stop) {
  if (key.size() != key_size_) return std::unexpected(LruError::wrong_size(key_size_, key.size()));
  auto i = node_of(key, stop);
  if (!i) return std::unexpected(i.error());
  if (*i == 0) return false;
  Element e(key_size_ + value_size_);
  if (auto gone = list_.unlink(*i, e.bytes()); !gone) return std::unexpected(LruError::of(gone.error()));
  if (std::memcmp(e.bytes().data(), key.data(), key_size_) != 0) {
    // The index named another key's node: that entry goes back, at the back.
    if (auto back = list_.push_back(e.bytes()); !back) return std::unexpected(LruError::of(back.error()));
    return false;
  }
  // The pushed entry may land in a different node from the one it left, so the index has to be
  // rewritten even though key and value are unchanged.
  auto j = list_.push_front(e.bytes());
  if (!j) return std::unexpected(LruError::of(j.error()));
  if (auto indexed = index_node(key, *j, stop); !indexed) return std::unexpected(indexed.error());
  return true;
}

std::expected<bool, LruError> RawLruCache::remove(std::span<const std::byte> key, std::span<std::byte> out,
                                                  const Interrupt& stop) {
  if (key.size() != key_size_) return std::unexpected(LruError::wrong_size(key_size_, key.size()));
  if (out.size() != value_size_) return std::unexpected(LruError::wrong_size(value_size_, out.size()));
  std::byte number[4];
  // The index entry goes first and yields the node number on its way out, so a later lookup of the
  // key already misses while the node is being unlinked.
  auto removed = index_.remove(key, number, stop);
  if (!removed) return std::unexpected(LruError::of(removed.error()));
  if (!*removed) return false;
  const std::uint32_t i = node_number(number);
  // The node may have been evicted or moved since the index entry was read; the key then counts as
  // not held and `out` is left alone.
  if (!list_.linked(i)) return false;
  Element e(key_size_ + value_size_);
  if (auto gone = list_.unlink(i, e.bytes()); !gone) return std::unexpected(LruError::of(gone.error()));
  if (std::memcmp(e.bytes().data(), key.data(), key_size_) != 0) {
    if (auto back = list_.push_back(e.bytes()); !back) return std::unexpected(LruError::of(back.error()));
    return false;
  }
  std::memcpy(out.data(), e.bytes().data() + key_size_, value_size_);
  return true;
}

// Takes the opposite order to remove: the list is popped first, because only the back node tells
// which key is leaving. An empty list answers false and leaves both buffers untouched.
std::expected<bool, LruError> RawLruCache::evict_tail(std::span<std::byte> key_out, std::span<std::byte> value_out,
                                                      const Interrupt& stop) {
  if (key_out.size() != key_size_) return std::unexpected(LruError::wrong_size(key_size_, key_out.size()));
  if (value_out.size() != value_size_) return std::unexpected(LruError::wrong_size(value_size_, value_out.size()));
  Element e(key_size_ + value_size_);
  auto popped = list_.pop_back(e.bytes());
  if (!popped) return std::unexpected(LruError::of(popped.error()));
  if (!*popped) return false;
  std::memcpy(key_out.data(), e.bytes().data(), key_size_);
  std::memcpy(value_out.data(), e.bytes().data() + key_size_, value_size_);
  std::byte number[4];
  // key_out was filled just above and now serves as the lookup key, so the copy has to come first.
  // The returned number is not needed, and a key already absent from the index is no error.
  if (auto r = index_.remove(key_out, number, stop); !r) return std::unexpected(LruError::of(r.error()));
  return true;
}

}  // namespace quenlor
