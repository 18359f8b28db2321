#include "vrel/coordination/shared_semaphore.hpp"

#include "vrel/coordination/backoff.hpp"

namespace quenlor {

std::string SemaphoreError::debug() const {
  switch (code) {
    case Code::Atomic: return "Atomic(" + attach.debug() + ")";
    case Code::WouldBlock: return "WouldBlock";
    case Code::ReleaseOverflow: return "ReleaseOverflow";
  }
  return "WouldBlock";
}

std::expected<SemaphoreCellPaths, SemaphoreError> semaphore_cell_paths(std::string_view path) {
  SemaphoreCellPaths cells;
  for (auto [field, suffix] : {std::pair{&cells.count, ".count.bin"}, std::pair{&cells.wakeup, ".wakeup.bin"},
                               std::pair{&cells.waiters, ".waiters.bin"}}) {
    auto named = sibling_path(path, suffix);
    if (!named) return std::unexpected(SemaphoreError::atomic(AttachError::io(named.error().kind())));
    *field = std::move(*named);
  }
  return cells;
}

namespace {

using CellOpener = FunctionRef<std::expected<AtomicCell, AttachError>(const std::string&, std::uint32_t width,
                                                                       std::uint64_t init)>;

std::expected<SharedSemaphore, SemaphoreError> open_cells(const SemaphoreCellPaths& cells, std::uint32_t initial,
                                                          CellOpener open, auto make) {
  auto count = open(cells.count, 4, initial);
  if (!count) return std::unexpected(SemaphoreError::atomic(count.error()));
  auto wakeup = open(cells.wakeup, 8, 0);
  if (!wakeup) return std::unexpected(SemaphoreError::atomic(wakeup.error()));
  auto waiters = open(cells.waiters, 4, 0);
  if (!waiters) return std::unexpected(SemaphoreError::atomic(waiters.error()));
  return make(std::move(*count), std::move(*wakeup), std::move(*waiters));
}

}  // namespace

std::expected<SharedSemaphore, SemaphoreError> SharedSemaphore::create_or_attach(const SemaphoreCellPaths& cells,
                                                                                 std::uint32_t initial,
                                                                                 std::uint32_t max_permits) {
  auto create = [](const std::string& p, std::uint32_t width, std::uint64_t init) {
    return AtomicCell::create_or_attach(p, width, init);
  };
  return open_cells(cells, initial, create, [&](AtomicCell c, AtomicCell w, AtomicCell n) {
    return SharedSemaphore(std::move(c), std::move(w), std::move(n), max_permits);
  });
}

std::expected<SharedSemaphore, SemaphoreError> SharedSemaphore::attach(const SemaphoreCellPaths& cells,
                                                                       std::uint32_t max_permits) {
  auto open = [](const std::string& p, std::uint32_t width, std::uint64_t) { return AtomicCell::open(p, width); };
  return open_cells(cells, 0, open, [&](AtomicCell c, AtomicCell w, AtomicCell n) {
    return SharedSemaphore(std::move(c), std::move(w), std::move(n), max_permits);
  });
}

bool SharedSemaphore::try_acquire() noexcept {
  auto count = count_.u32();
  std::uint32_t c = count.load(std::memory_order_seq_cst);
  bool taken = false;
  while (c != 0) {
    if (count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst)) {
      taken = true;
      break;
    }
  }
  observed_->record(kAttempt, 0, taken ? 0 : kObservedContended);
  return taken;
}

bool SharedSemaphore::acquire_backoff(const Interrupt& stop) noexcept {
  auto count = count_.u32();
  auto wakeup = wakeup_.u64();
  bool waited = false;
  for (;;) {
    std::uint32_t c = count.load(std::memory_order_seq_cst);
    while (c != 0) {
      if (count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst)) {
        observed_->record(kAcquire, 0, waited ? kObservedContended : 0);
        return true;
      }
    }
    announce_waiter();
    waited = true;
    const std::uint64_t seen = wakeup.load(std::memory_order_seq_cst);
    if (count.load(std::memory_order_seq_cst) == 0) {
      RefusalBackoff backoff(stop);  // one per poll
      while (count.load(std::memory_order_seq_cst) == 0 && wakeup.load(std::memory_order_seq_cst) == seen) {
        if (backoff.stop_requested()) {
          withdraw_waiter();
          return false;
        }
        backoff.refused();
      }
    }
    withdraw_waiter();
  }
}

std::expected<bool, SemaphoreError> SharedSemaphore::release() noexcept {
  auto count = count_.u32();
  std::uint32_t c = count.load(std::memory_order_seq_cst);
  do {
    if (c >= max_permits_) {
      observed_->record(kRelease, 0, kObservedContended);
      return std::unexpected(SemaphoreError::release_overflow());
    }
  } while (!count.compare_exchange_weak(c, c + 1, std::memory_order_seq_cst));
  const bool announced = waiters_.u32().load(std::memory_order_seq_cst) != 0;
  if (announced) wakeup_.u64().fetch_add(1, std::memory_order_seq_cst);
  observed_->record(kRelease);
  return announced;
}

}  // namespace quenlor
