// Validators shared by several classes, so that one argument means the same
// thing and fails with the same words everywhere it is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "py/bind/convert.hpp"
#include "py/bind/errors.hpp"
#include "vrel/base/named_thread.hpp"

namespace quenlor::py {

// Element layout of the slot containers, refused in their shared words, each with the
// note of the range the class takes (`element_sizes`, `alignments`).
PyResult<void> check_element_layout(std::uint64_t element_size, std::uint64_t alignment,
                                    const SizeRange& element_sizes, const SizeRange& alignments);

// Management options of the self-adjusting rings: the scan interval, or none
// when the ring is not managed. Unsigned, so every u64 count is representable;
// a managed ring scans at least a microsecond apart.
using ScanInterval = std::chrono::duration<std::uint64_t, std::micro>;
inline constexpr SizeRange kScanIntervalUs{"scan_interval_us", 1, std::numeric_limits<std::uint64_t>::max(),
                                           "microseconds"};
using ScanIntervalUs = Counted<std::uint64_t, kScanIntervalUs>;
PyResult<std::optional<ScanInterval>> managed_ring_options(
    bool managed, std::optional<std::uint64_t> scan_interval_us, bool has_default, std::string_view kind);
// A managed ring's thread, started before its files are made, so that a refused
// thread (OSError "{context}: failed to spawn thread: ...", EAGAIN) leaves no
// file behind; none for a ring that is not managed.
PyResult<std::optional<ReservedThread>> reserve_scan_thread(const std::optional<ScanInterval>& interval,
                                                            std::string_view context);

// The scan thread a managed ring's handle runs in the calling process: none on
// a strict handle, and none in a forked child's copy of a managed one, whose
// thread stayed with the parent (the copy is strict there; its counts keep
// what the parent's thread had done before the fork).
template <class Sidecar>
Sidecar* running_sidecar(const std::unique_ptr<Sidecar>& sidecar) noexcept {
  return sidecar && sidecar->running_here() ? sidecar.get() : nullptr;
}

enum class OrderingMode : std::uint8_t { Unordered, MergeByStamp, MergeStrict };
std::string_view ordering_mode_name(OrderingMode mode);

// The ordering-mode word is parsed as the conversion of its argument, so its
// refusal carries the argument note like any other conversion failure.
bool parse_ordering_mode(std::string_view word, OrderingMode& out);
template <>
struct Arg<OrderingMode> {
  static bool convert(PyObject* o, OrderingMode& out) {
    std::string_view word;
    return Arg<std::string_view>::convert(o, word) && parse_ordering_mode(word, out);
  }
};

}  // namespace quenlor::py
