// A set of u64 values shared by every process that opens its path, kept in one
// backing file stored either as a list (the list form of the vector file: cheap
// appends, lookups walk it) or as a map (the set form of the hash-map file). A
// 64-byte state file beside it names the backing in use:
//
//   "{name}.state.bin"   0 u32 magic "ZRUV"   4 u32 capacity
//                        8 u64 state word: bits 0-7 strategy (0 list, 1 map),
//                          8-15 resets (modulo 256), 16-31 generation, 32-63 migrations
//                       16 u64 inserts        24 u64 lookups
//   "{name}-g{generation}-v{migrations}-{vec|map}.bin"   the backing of that version
//
// Every operation reads the state word first and follows it to the backing it names
// whenever the word differs from the one its backing was attached for (a lower version
// after a reset too), so a migration or a reset by one holder is followed by every
// handle in every process at its next operation.
//
// Migrations (and resets) take turns through an advisory lock on the state file, so
// exactly one migration moves the set from a given state word; the others find it
// moved. A migration builds its backing afresh (a file left at that name from before
// a reset is removed first) and publishes it with one compare-and-swap of the state
// word. A reset rewrites only the 64-byte state file in place (atomic stores) and puts
// a new first backing in place by rename, so no holder of the old files ever faults or
// waits on them; it counts itself in bits 8-15 of the state word, which tells holders
// of the old first backing (the same version, (0, 0)) to follow.
//
// Inserts made through other handles while a migration copies can be lost: the
// migration waits only for the operations of its own handle. A clear of the list form
// while inserts are under way can leave them waiting (interruptibly).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/swap_cell.hpp"
#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/containers/shared_hash_map.hpp"
#include "vrel/containers/shared_vec.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct UniversalError {
  enum class Code : std::uint8_t { InvalidStrategy, IoError, LayoutMismatch, VecError, MapError, Full, VersionExhausted };
  Code code = Code::LayoutMismatch;
  // IoError; and VecError when the list backing's failure was an operating-system
  // error (vec_has_kind), which its form does not show (os_kind() below).
  IoErrorKind kind = IoErrorKind::Other;
  HashMapError map{};         // MapError only
  std::uint8_t strategy = 0;  // InvalidStrategy only: the byte the state word holds
  bool vec_has_kind = false;

  static UniversalError of(Code c) { return {c}; }
  static UniversalError invalid_strategy(std::uint8_t found) { return {Code::InvalidStrategy, {}, {}, found}; }
  static UniversalError layout_mismatch() { return of(Code::LayoutMismatch); }
  static UniversalError io(IoErrorKind k) { return {Code::IoError, k}; }
  static UniversalError of_map(HashMapError e) {
    return e.is(HashMapError::Code::Full) ? of(Code::Full) : UniversalError{Code::MapError, IoErrorKind::Other, e};
  }
  // What a wait told to stop answers.
  static UniversalError interrupted() { return io(IoErrorKind::Interrupted); }
  static UniversalError vec_io(IoErrorKind k) { return {Code::VecError, k, {}, 0, true}; }
  bool is(Code c) const noexcept { return code == c; }
  bool operator==(const UniversalError&) const = default;
  std::string debug() const;  // VecError, MapError(IoError(NotFound)), ...
  // The operating-system kind the failure carries, its backing's included (which
  // picks the OSError subclass; a directory where the list file goes).
  std::optional<IoErrorKind> os_kind() const noexcept {
    if (code == Code::IoError || (code == Code::VecError && vec_has_kind)) return kind;
    if (code == Code::MapError && map.code == HashMapError::Code::IoError) return map.kind;
    return std::nullopt;
  }
};

enum class SetForm : std::uint8_t { List = 0, Map = 1 };

// (generation, migrations), ordered by generation first.
struct SetVersion {
  std::uint16_t generation = 0;
  std::uint32_t migrations = 0;
  bool operator==(const SetVersion&) const = default;
};

struct StateWord {
  std::uint64_t bits = 0;
  std::uint8_t strategy() const noexcept { return static_cast<std::uint8_t>(bits); }
  bool valid() const noexcept { return (strategy() & ~1u) == 0; }
  SetForm form() const noexcept { return static_cast<SetForm>(bits & 1); }
  SetVersion version() const noexcept {
    return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint32_t>(bits >> 32)};
  }
  std::uint64_t resets() const noexcept { return bits & kResetBits; }
  static constexpr std::uint64_t kResetBits = 0xFF00;
  static StateWord of(SetForm f, SetVersion v, std::uint64_t resets = 0) {
    return {static_cast<std::uint64_t>(f) | (resets & kResetBits) | (std::uint64_t{v.generation} << 16) |
            (std::uint64_t{v.migrations} << 32)};
  }
};

// One attached backing and the state word it was attached for.
struct UniversalBacking {
  std::uint64_t word = 0;
  SetVersion version() const noexcept { return StateWord{word}.version(); }
  SetForm form() const noexcept { return StateWord{word}.form(); }
  std::optional<SharedVec> list;
  std::optional<SharedHashMap> map;
};

class SharedUniversal {
 public:
  enum Op : std::uint16_t { kInsert = 1, kContains = 2, kMigrate = 4 };
  static constexpr std::uint64_t kMaxCapacity = 0xFFFF'FFFF;  // the state file keeps it in 32 bits
  static constexpr SizeRange kCapacity{"capacity", 1, kMaxCapacity, "values"};
  // What open asks of a capacity: only that the state file can hold it.
  static constexpr SizeRange kHeldCapacity{"capacity", 0, kMaxCapacity, "values"};

  static std::string state_path(std::string_view path);
  static std::string backing_path(std::string_view path, SetVersion v, SetForm form);

  static std::expected<SharedUniversal, UniversalError> create_or_attach(std::string_view path, std::uint64_t capacity);
  static std::expected<SharedUniversal, UniversalError> open(std::string_view path, std::uint64_t capacity);
  // Empties the set where it stands (or builds it anew when no set of this capacity is
  // there): a list at version (0, 0) with both counts 0.
  static std::expected<SharedUniversal, UniversalError> reset(std::string_view path, std::uint64_t capacity,
                                                              const Interrupt& stop = {});

  std::expected<void, UniversalError> insert(std::uint64_t value, const Interrupt& stop = {});
  std::expected<bool, UniversalError> contains(std::uint64_t value, const Interrupt& stop = {});
  std::expected<std::uint64_t, UniversalError> len(const Interrupt& stop = {});
  std::expected<std::vector<std::uint64_t>, UniversalError> snapshot(const Interrupt& stop = {});
  std::expected<void, UniversalError> clear(const Interrupt& stop = {});
  std::expected<void, UniversalError> migrate(SetForm target, const Interrupt& stop = {});

  StateWord state() const noexcept { return {state_word().load(std::memory_order_acquire)}; }
  std::uint64_t inserts() const noexcept { return counter(16).load(std::memory_order_relaxed); }
  std::uint64_t lookups() const noexcept { return counter(24).load(std::memory_order_relaxed); }
  std::uint64_t capacity() const noexcept { return capacity_; }
  Observed& observed() const noexcept { return *observed_; }
  // For tests: the version of the backing this handle holds now.
  SetVersion cached_version() const { return cell_->load()->version(); }

 private:
  SharedUniversal(MappedFile state, std::string path, std::shared_ptr<const KeptDirectory> dir,
                  std::uint64_t capacity, Shared<UniversalBacking> first)
      : observed_(make_observed()),
        state_(std::move(state)),
        path_(std::move(path)),
        dir_(std::move(dir)),
        capacity_(capacity),
        cell_(std::make_unique<SwapCell<UniversalBacking>>(std::move(first))) {}

  class Current;  // the backing one operation uses
  std::expected<Current, UniversalError> current(const Interrupt& stop);
  template <class F>
  auto with_backing(const Interrupt& stop, F&& f);
  static std::expected<Shared<UniversalBacking>, UniversalError> attach_backing(std::string_view path,
                                                                                std::uint64_t capacity, StateWord w,
                                                                                bool create);
  static std::expected<SharedUniversal, UniversalError> finish(MappedFile state, std::string_view path,
                                                               std::uint64_t capacity, bool create,
                                                               KeepingDirectory& keeping);
  std::expected<void, UniversalError> add_to(UniversalBacking& b, std::uint64_t value, const Interrupt& stop);
  std::expected<std::vector<std::uint64_t>, UniversalError> values_of(const UniversalBacking& b,
                                                                      const Interrupt& stop) const;
  std::expected<void, UniversalError> migrate_locked(SetForm target, const Interrupt& stop);

  std::atomic_ref<std::uint64_t> state_word() const noexcept { return counter(8); }
  std::atomic_ref<std::uint64_t> counter(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(state_.base() + offset));
  }

  ObservedPtr observed_;
  MappedFile state_;
  std::string path_;
  // The directory of the set's files, kept for the handle's life: the backings later
  // versions name are made and opened there, wherever the process has gone since.
  std::shared_ptr<const KeptDirectory> dir_;
  std::uint64_t capacity_;
  std::unique_ptr<SwapCell<UniversalBacking>> cell_;  // a fixed address while the handle moves
};

}  // namespace quenlor
