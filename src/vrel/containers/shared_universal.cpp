#include "vrel/containers/shared_universal.hpp"

#include <sys/file.h>

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "vrel/coordination/backoff.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

std::string UniversalError::debug() const {
  switch (code) {
    case Code::InvalidStrategy: return "InvalidStrategy";
    case Code::IoError: return io_error_debug(kind);
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::VecError: return "VecError";
    case Code::MapError: return "MapError(" + map.debug() + ")";
    case Code::Full: return "Full";
    case Code::VersionExhausted: return "VersionExhausted";
  }
  return "LayoutMismatch";
}

namespace {


std::string beside(std::string_view path, std::string_view suffix) {
  auto s = sibling_path(path, suffix);
  return s ? *s : std::string(path) + std::string(suffix);
}

// A list backing's failure is VecError, without detail, but for a shortage (a file
// system out of room, a process out of descriptors): that reads as it does in every
// other class, IoError(StorageFull) or IoError(TooManyOpenFiles), so the reader learns
// what ran out. Any other operating-system failure keeps its kind unshown.
UniversalError vec_error(const SharedVecError& e) {
  if (e.code == SharedVecError::Code::Interrupted) return UniversalError::interrupted();
  if (e.code == SharedVecError::Code::IoError) {
    if (is_shortage(e.kind)) return UniversalError::io(e.kind);
    return UniversalError::vec_io(e.kind);
  }
  return UniversalError::of(UniversalError::Code::VecError);
}

UniversalError from_attach(const AttachError& e) {
  return e.code == AttachError::Code::LayoutMismatch ? UniversalError::layout_mismatch() : UniversalError::io(e.kind);
}

// Migrations and resets take turns through an advisory lock on the state file: one
// per open file, so every handle, in this process or another, waits for the others,
// and the lock goes with a process that dies holding it.
class MigrationLock {
 public:
  static std::expected<MigrationLock, UniversalError> take(int fd, const Interrupt& stop) {
    RefusalBackoff backoff(stop);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(UniversalError::io(io_error_kind_from_errno(errno)));
      if (backoff.stop_requested()) return std::unexpected(UniversalError::interrupted());
      backoff.refused();
    }
    return MigrationLock(fd);
  }
  MigrationLock(MigrationLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  MigrationLock& operator=(MigrationLock&&) = delete;
  ~MigrationLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  explicit MigrationLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes the backing a failed migration built; it was never named by the state word.
// Only a file of ours: what another user put at the name since stays.
void remove_half_built(const std::string& path) {
  auto removed = remove_if_ours(path);
  if (!removed && removed.error().kind() != IoErrorKind::NotFound && !removed.error().is_foreign()) {
    std::fprintf(stderr, "quenlor: the half-built backing %s of a failed migration was not removed: %s\n", path.c_str(),
                 removed.error().text().c_str());
  }
}

}  // namespace

// ---- names --------------------------------------------------------------------------------

std::string SharedUniversal::state_path(std::string_view path) { return beside(path, ".state.bin"); }

std::string SharedUniversal::backing_path(std::string_view path, SetVersion v, SetForm form) {
  return beside(path, "-g" + std::to_string(v.generation) + "-v" + std::to_string(v.migrations) +
                          (form == SetForm::List ? "-vec.bin" : "-map.bin"));
}

// ---- the backing one operation uses ----------------------------------------------------------

class SharedUniversal::Current {
 public:
  explicit Current(SwapCellGuard<UniversalBacking> g) : guard_(std::move(g)) {}
  explicit Current(Shared<UniversalBacking> s) : owned_(std::move(s)) {}
  UniversalBacking& operator*() const noexcept { return owned_ ? *owned_ : *guard_; }
  UniversalBacking* operator->() const noexcept { return &**this; }

 private:
  SwapCellGuard<UniversalBacking> guard_;
  Shared<UniversalBacking> owned_;
};

std::expected<Shared<UniversalBacking>, UniversalError> SharedUniversal::attach_backing(std::string_view path,
                                                                                        std::uint64_t capacity,
                                                                                        StateWord w, bool create) {
  const std::string at = backing_path(path, w.version(), w.form());
  UniversalBacking b{w.bits, std::nullopt, std::nullopt};
  if (w.form() == SetForm::List) {
    // The list form's geometry is its constants, whatever zero fields the file holds.
    auto list = create ? SharedVec::create_or_attach_list(at, capacity) : SharedVec::open_list(at, capacity);
    if (!list) return std::unexpected(vec_error(list.error()));
    b.list.emplace(std::move(*list));
  } else {
    auto map = create ? SharedHashMap::create_or_attach(at, capacity, SharedHashMap::Form::Set)
                      : SharedHashMap::open(at, capacity, SharedHashMap::Form::Set);
    if (!map) return std::unexpected(UniversalError::of_map(map.error()));
    b.map.emplace(std::move(*map));
  }
  return Shared<UniversalBacking>::make(std::move(b));
}

// Follows the state word: the cached backing when it is the one the word names, else
// the named one, attached and installed while the word still names it (a lower version
// too, after a reset).
std::expected<SharedUniversal::Current, UniversalError> SharedUniversal::current(const Interrupt& stop) {
  RefusalBackoff backoff(stop);
  for (;;) {
    const StateWord w = state();
    if (!w.valid()) return std::unexpected(UniversalError::invalid_strategy(w.strategy()));
    auto cached = cell_->guard();
    if (cached->word == w.bits) return Current(std::move(cached));
    cached.reset();
    auto fresh = [&] {
      const HoldingKept holding(dir_);  // the backing a later version names is beside the state file
      return attach_backing(path_, capacity_, w, false);
    }();
    if (!fresh) return std::unexpected(fresh.error());
    for (;;) {
      Shared<UniversalBacking> c = cell_->load();
      if (c->word == w.bits) return Current(std::move(c));
      if (state().bits != w.bits) break;  // moved on while we attached: follow it again
      Shared<UniversalBacking> mine = *fresh;
      if (cell_->compare_swap(c.get(), *fresh)) return Current(std::move(mine));
    }
    if (backoff.stop_requested()) return std::unexpected(UniversalError::interrupted());
    backoff.refused();
  }
}

// ---- creation ---------------------------------------------------------------------------------

std::expected<SharedUniversal, UniversalError> SharedUniversal::finish(MappedFile state, std::string_view path,
                                                                       std::uint64_t capacity, bool create,
                                                                       KeepingDirectory& keeping) {
  const StateWord w{std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(state.base() + 8)).load()};
  if (!w.valid()) return std::unexpected(UniversalError::invalid_strategy(w.strategy()));
  auto backing = attach_backing(path, capacity, w, create);
  if (!backing) return std::unexpected(backing.error());
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(UniversalError::io(kept.error().kind()));
  return SharedUniversal(std::move(state), std::string(path), std::move(*kept), capacity, std::move(*backing));
}

std::expected<SharedUniversal, UniversalError> SharedUniversal::create_or_attach(std::string_view path,
                                                                                 std::uint64_t capacity) {
  if (!kCapacity.check(capacity)) return std::unexpected(UniversalError::layout_mismatch());
  KeepingDirectory keeping(state_path(path), {});
  auto state = create_or_attach_checked(state_path(path), file_kinds::universal_state(capacity),
                                        [&](std::span<std::byte> m) { store_u32(m, 4, static_cast<std::uint32_t>(capacity)); });
  if (!state) return std::unexpected(from_attach(state.error()));
  return finish(std::move(*state), path, capacity, true, keeping);
}

std::expected<SharedUniversal, UniversalError> SharedUniversal::open(std::string_view path, std::uint64_t capacity) {
  if (!kHeldCapacity.check(capacity)) return std::unexpected(UniversalError::layout_mismatch());
  KeepingDirectory keeping(state_path(path), {});
  auto state = open_existing(state_path(path), file_kinds::universal_state(capacity));
  if (!state) return std::unexpected(from_attach(state.error()));
  return finish(std::move(*state), path, capacity, false, keeping);
}

// Nothing is truncated or rewritten under another process. A state file of this
// capacity is rewritten where it stands with atomic stores (its holders follow it), and
// the first list backing is a new file put in place by rename (holders of the old one
// keep it, whole, until they follow the word). Anything else at the state file's path
// is replaced the same way.
std::expected<SharedUniversal, UniversalError> SharedUniversal::reset(std::string_view path, std::uint64_t capacity,
                                                                      const Interrupt& stop) {
  if (!kCapacity.check(capacity)) return std::unexpected(UniversalError::layout_mismatch());
  const FileKind kind = file_kinds::universal_state(capacity);
  const std::string at = state_path(path);
  KeepingDirectory keeping(at, {});
  auto state = open_existing(at, kind);
  if (!state) {
    auto made = create_replacing(at, kind, [&](std::span<std::byte> m) { store_u32(m, 4, static_cast<std::uint32_t>(capacity)); });
    if (!made) return std::unexpected(attach_error_from_io<UniversalError>(made.error()));
    state = check_header(std::move(*made), kind);
    if (!state) return std::unexpected(from_attach(state.error()));
  }
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(UniversalError::io(kept.error().kind()));
  auto lock = MigrationLock::take(state->fd(), stop);
  if (!lock) return std::unexpected(lock.error());
  auto list = SharedVec::create_replacing_list(backing_path(path, {}, SetForm::List), capacity);
  if (!list) return std::unexpected(vec_error(list.error()));
  auto word = [&](std::size_t offset) {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(state->base() + offset));
  };
  const StateWord was{word(8).load(std::memory_order_acquire)};
  const StateWord fresh = StateWord::of(SetForm::List, {}, was.resets() + 0x100);
  word(16).store(0, std::memory_order_relaxed);
  word(24).store(0, std::memory_order_relaxed);
  word(8).store(fresh.bits, std::memory_order_release);
  auto backing = Shared<UniversalBacking>::make(UniversalBacking{fresh.bits, std::move(*list), std::nullopt});
  return SharedUniversal(std::move(*state), std::string(path), std::move(*kept), capacity, std::move(backing));
}

// ---- values -----------------------------------------------------------------------------------

std::expected<void, UniversalError> SharedUniversal::add_to(UniversalBacking& b, std::uint64_t value,
                                                            const Interrupt& stop) {
  if (b.form() == SetForm::List) {
    auto pushed = b.list->push(std::as_bytes(std::span(&value, 1)), stop);
    if (!pushed) return std::unexpected(vec_error(pushed.error()));
    if (!*pushed) return std::unexpected(UniversalError::of(UniversalError::Code::Full));
    return {};
  }
  auto added = b.map->add(value, stop);
  if (!added) return std::unexpected(UniversalError::of_map(added.error()));
  return {};
}

std::expected<std::vector<std::uint64_t>, UniversalError> SharedUniversal::values_of(const UniversalBacking& b,
                                                                                     const Interrupt& stop) const {
  if (b.form() == SetForm::List) {
    auto values = b.list->collect(stop);
    if (!values) return std::unexpected(vec_error(values.error()));
    return std::move(*values);
  }
  auto keys = b.map->entries(stop);
  if (!keys) return std::unexpected(UniversalError::of_map(keys.error()));
  return std::move(*keys);
}

std::expected<void, UniversalError> SharedUniversal::insert(std::uint64_t value, const Interrupt& stop) {
  auto b = current(stop);
  if (!b) return std::unexpected(b.error());
  auto added = add_to(**b, value, stop);
  counter(16).fetch_add(1, std::memory_order_relaxed);
  observed_->record(kInsert, 0, added ? 0 : kObservedContended);
  return added;
}

std::expected<bool, UniversalError> SharedUniversal::contains(std::uint64_t value, const Interrupt& stop) {
  auto b = current(stop);
  if (!b) return std::unexpected(b.error());
  bool found = false;
  if ((*b)->form() == SetForm::List) {
    auto values = values_of(**b, stop);
    if (!values) return std::unexpected(values.error());
    found = std::find(values->begin(), values->end(), value) != values->end();
  } else {
    auto in = (*b)->map->contains(value, stop);
    if (!in) return std::unexpected(UniversalError::of_map(in.error()));
    found = *in;
  }
  counter(24).fetch_add(1, std::memory_order_relaxed);
  observed_->record(kContains, 0, found ? 0 : kObservedEmpty);
  return found;
}

std::expected<std::uint64_t, UniversalError> SharedUniversal::len(const Interrupt& stop) {
  auto b = current(stop);
  if (!b) return std::unexpected(b.error());
  return (*b)->form() == SetForm::List ? (*b)->list->len() : (*b)->map->len();
}

std::expected<std::vector<std::uint64_t>, UniversalError> SharedUniversal::snapshot(const Interrupt& stop) {
  auto b = current(stop);
  if (!b) return std::unexpected(b.error());
  return values_of(**b, stop);
}

std::expected<void, UniversalError> SharedUniversal::clear(const Interrupt& stop) {
  auto b = current(stop);
  if (!b) return std::unexpected(b.error());
  if ((*b)->form() == SetForm::Map) {
    if (auto cleared = (*b)->map->raw().clear(stop); !cleared) return std::unexpected(UniversalError::of_map(cleared.error()));
    return {};
  }
  if (auto cleared = (*b)->list->clear(stop); !cleared) return std::unexpected(vec_error(cleared.error()));
  return {};
}

// ---- migration --------------------------------------------------------------------------------

std::expected<void, UniversalError> SharedUniversal::migrate(SetForm target, const Interrupt& stop) {
  auto run = [&]() -> std::expected<void, UniversalError> {
    const StateWord w = state();
    if (!w.valid()) return std::unexpected(UniversalError::invalid_strategy(w.strategy()));
    if (w.form() == target) return {};
    auto lock = MigrationLock::take(state_.fd(), stop);
    if (!lock) return std::unexpected(lock.error());
    return migrate_locked(target, stop);
  };
  auto done = run();
  observed_->record(kMigrate, 0, done ? 0 : kObservedContended);
  return done;
}

// Under the migration lock, so the state word moves only by this call (or a forged file).
std::expected<void, UniversalError> SharedUniversal::migrate_locked(SetForm target, const Interrupt& stop) {
  // The new backing is made (and a failed one removed) in the set's directory.
  const HoldingKept holding(dir_);
  const StateWord w = state();
  if (!w.valid()) return std::unexpected(UniversalError::invalid_strategy(w.strategy()));
  if (w.form() == target) return {};  // another holder moved it while we waited
  SetVersion next = w.version();
  if (next.migrations != 0xFFFF'FFFF) {
    ++next.migrations;
  } else if (next.generation == 0xFFFF) {
    return std::unexpected(UniversalError::of(UniversalError::Code::VersionExhausted));
  } else {
    next = {static_cast<std::uint16_t>(next.generation + 1), 0};
  }
  if (target == SetForm::Map && capacity_ < RawHashMap::kMinCapacity) {
    return std::unexpected(UniversalError::of_map(HashMapError::layout_mismatch()));
  }
  if (auto followed = current(stop); !followed) return std::unexpected(followed.error());
  const Shared<UniversalBacking> old = cell_->load();
  auto seen = values_of(*old, stop);
  if (!seen) return std::unexpected(seen.error());

  // Built afresh: a file of ours at this name can only be left from before a
  // reset; anything else there is not ours to remove, and the build meets it.
  const StateWord published = StateWord::of(target, next, w.resets());
  const std::string at = backing_path(path_, next, target);
  (void)remove_if_ours(at);
  auto fresh = attach_backing(path_, capacity_, published, true);
  if (!fresh) {
    remove_half_built(at);
    return std::unexpected(fresh.error());
  }
  for (std::uint64_t v : *seen) {
    if (auto added = add_to(**fresh, v, stop); !added) {
      remove_half_built(at);
      return std::unexpected(added.error());
    }
  }
  std::uint64_t expected = w.bits;
  if (!state_word().compare_exchange_strong(expected, published.bits, std::memory_order_acq_rel)) {
    remove_half_built(at);
    return std::unexpected(UniversalError::of(UniversalError::Code::VecError));
  }
  Shared<UniversalBacking> installed = *fresh;
  (void)cell_->swap(std::move(*fresh));

  // Wait for the operations of this handle that took the old backing, then carry over
  // what they added after the copy.
  RefusalBackoff backoff(stop);
  while (old.use_count() > 1) {
    if (backoff.stop_requested()) return std::unexpected(UniversalError::interrupted());
    backoff.refused();
  }
  auto now = values_of(*old, stop);
  if (!now) return std::unexpected(now.error());
  if (old->form() == SetForm::List) {
    for (std::size_t i = seen->size(); i < now->size(); ++i) {
      if (auto added = add_to(*installed, (*now)[i], stop); !added) return std::unexpected(added.error());
    }
  } else {
    const std::unordered_set<std::uint64_t> copied(seen->begin(), seen->end());
    for (std::uint64_t v : *now) {
      if (copied.contains(v)) continue;
      if (auto added = add_to(*installed, v, stop); !added) return std::unexpected(added.error());
    }
  }
  return {};
}

}  // namespace quenlor
