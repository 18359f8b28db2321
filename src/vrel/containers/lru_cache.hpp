// A least-recently-used cache of fixed-width byte keys and values in two sibling files:
//
//   "<path>.lrumap.bin"   a shared hash map (key -> u32 node index), capacity max(8 c, 32)
//   "<path>.lrulist.bin"  the recency list: a node list of c + 2 nodes, each holding the
//                         key and the value; the front is the most recent, the back the
//                         next to be evicted
//
// Reading does not move an entry; put, touch and the callers built on them do. The
// files outlive every process, so every index node number read from them is checked
// against the list before it is followed, and a node the index names but the list no
// longer links counts as absent.
//
// The cache takes no lock: one mutating operation (put, touch, remove, eviction) at a
// time per cache, across all processes, is the caller's duty. Overlapping writers can
// interleave their link writes and lose or misplace nodes, and a process that dies
// between its list step and its index step leaves the two files disagreeing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vrel/containers/shared_hash_map.hpp"
#include "vrel/containers/shared_linked_list.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct LruError {
  enum class Code : std::uint8_t { WrongSize, Map, List, ZeroCapacity };
  Code code = Code::ZeroCapacity;
  std::uint64_t expected = 0, found = 0;  // WrongSize
  HashMapError map{};                     // Map
  ListError list{};                       // List

  static LruError wrong_size(std::uint64_t expected, std::uint64_t found) {
    return {Code::WrongSize, expected, found};
  }
  static LruError of(HashMapError e) { return {Code::Map, 0, 0, e}; }
  static LruError of(ListError e) { return {Code::List, 0, 0, {}, e}; }
  static LruError zero_capacity() { return {Code::ZeroCapacity}; }
  bool operator==(const LruError&) const = default;
  std::string debug() const;  // WrongSize { expected: 8, found: 3 }, Map(Full), List(Region(Full))
};

class RawLruCache {
 public:
  static constexpr std::uint64_t kMaxKeySize = 44;  // an index entry holds 48 bytes, 4 of them the node
  static constexpr std::uint64_t kMaxCapacity = 0xFFFFFFFC;
  // The index keeps 8 x capacity entries in 32 bits; a node (key and value rounded up
  // to whole words, and its links) is at most 2^32 - 1 bytes.
  static constexpr SizeRange kCapacity{"capacity", 1, 0xFFFF'FFFF / 8, "entries"};
  static constexpr SizeRange kKeySize{"key_size", 1, kMaxKeySize, "bytes"};
  static constexpr SizeRange kValueSize{"value_size", 1, 0xFFFF'FFF0 - 1, "bytes"};  // less the key's bytes
  // The value sizes a node of keys of `key_size` holds (the widest, for a key size refused).
  static constexpr SizeRange value_size_range(std::uint64_t key_size) noexcept {
    return kValueSize.at_most(0xFFFF'FFF0 - (kKeySize.admits(key_size) ? key_size : 1));
  }

  static std::expected<RawLruCache, LruError> create_or_attach(std::string_view path, std::uint64_t capacity,
                                                               std::uint64_t key_size, std::uint64_t value_size);
  static std::expected<RawLruCache, LruError> open(std::string_view path, std::uint64_t capacity,
                                                   std::uint64_t key_size, std::uint64_t value_size);

  // Found: the value copied into out. The order is not changed.
  std::expected<bool, LruError> get(std::span<const std::byte> key, std::span<std::byte> out,
                                    const Interrupt& stop = {}) const;
  // True when the key was present and its value replaced; false when it was added
  // (after evicting the back entry from a full cache).
  std::expected<bool, LruError> put(std::span<const std::byte> key, std::span<const std::byte> value,
                                    const Interrupt& stop = {});
  // True when the key was present and is now the most recent.
  std::expected<bool, LruError> touch(std::span<const std::byte> key, const Interrupt& stop = {});
  // True with the removed value in out.
  std::expected<bool, LruError> remove(std::span<const std::byte> key, std::span<std::byte> out,
                                       const Interrupt& stop = {});
  // True with the back entry's key and value; false when the cache is empty.
  std::expected<bool, LruError> evict_tail(std::span<std::byte> key_out, std::span<std::byte> value_out,
                                           const Interrupt& stop = {});

  std::uint64_t len() const noexcept { return list_.len(); }
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t key_size() const noexcept { return key_size_; }
  std::uint64_t value_size() const noexcept { return value_size_; }
  const RawHashMap& index() const noexcept { return index_; }
  const NodeList& list() const noexcept { return list_; }

  static NodeGeometry node_geometry(std::uint64_t key_size, std::uint64_t value_size) noexcept;

 private:
  RawLruCache(RawHashMap index, NodeList list, std::uint64_t capacity, std::uint64_t key_size,
              std::uint64_t value_size)
      : index_(std::move(index)),
        list_(std::move(list)),
        capacity_(capacity),
        key_size_(key_size),
        value_size_(value_size) {}
  template <bool Create>
  static std::expected<RawLruCache, LruError> make(std::string_view path, std::uint64_t capacity,
                                                   std::uint64_t key_size, std::uint64_t value_size);
  // The node the index names for `key`: 0 when absent or not a linked node.
  std::expected<std::uint32_t, LruError> node_of(std::span<const std::byte> key, const Interrupt& stop) const;
  std::expected<void, LruError> index_node(std::span<const std::byte> key, std::uint32_t node, const Interrupt& stop);

  RawHashMap index_;
  NodeList list_;
  std::uint64_t capacity_, key_size_, value_size_;
};

}  // namespace quenlor
