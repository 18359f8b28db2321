/*
 * Checks option values and turns them into typed settings, or into an error that names the bad
 * option. The optional interval that managed_ring_options answers is what reserve_scan_thread
 * takes: empty means an unmanaged ring, and no thread is started. Refusals travel in the PyResult,
 * except in parse_ordering_mode, which sets the Python exception itself and answers false.
 */
#include "py/bind/options.hpp"

#include <string>

namespace quenlor::py {

PyResult<void> check_element_layout(std::uint64_t element_size, std::uint64_t alignment,
                                    const SizeRange& element_sizes, const SizeRange& alignments) {
  if (element_size == 0) return count_refused("element_size must be at least one byte", element_sizes, element_size);
  if (element_size >= (std::uint64_t{1} << 32)) {
    return count_refused("element_size must fit in 32 bits", element_sizes, element_size);
  }
  // Subtracting one flips the lowest set bit and those below it, so only a single-bit value gives
  // zero: 8 & 7 is 0, while 12 & 11 is 8 and is refused. Zero needs its own test, as 0 & (0 - 1)
  // is 0 too.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return count_refused("alignment must be a power of two", alignments, alignment);
  }
  return {};
}

PyResult<std::optional<ScanInterval>> managed_ring_options(
    bool managed, std::optional<std::uint64_t> scan_interval_us, bool has_default, std::string_view kind) {
  if (!managed) {
    if (scan_interval_us) {
      return value_error("scan_interval_us is a managed ring's cadence; pass managed=True with it");
    }
    return std::optional<ScanInterval>{};
  }
  std::uint64_t interval;
  // A given interval wins over the default, even a zero, which the test below then refuses.
  if (scan_interval_us) {
    interval = *scan_interval_us;
  } else if (has_default) {
    interval = 250;
  } else {
    return value_error("a managed " + std::string(kind) + " needs scan_interval_us; the library names no default");
  }
  if (interval == 0) return count_refused("scan_interval_us must be at least one microsecond", kScanIntervalUs, 0);
  return std::optional<ScanInterval>{ScanInterval(interval)};
}

PyResult<std::optional<ReservedThread>> reserve_scan_thread(const std::optional<ScanInterval>& interval,
                                                            std::string_view context) {
  if (!interval) return std::optional<ReservedThread>{};
  auto thread = ReservedThread::start("");
  if (!thread) return thread_refused(context, thread.error());
  return std::optional<ReservedThread>(std::move(*thread));
}

std::string_view ordering_mode_name(OrderingMode mode) {
  switch (mode) {
    case OrderingMode::Unordered: return "unordered";
    case OrderingMode::MergeByStamp: return "merge_by_stamp";
    case OrderingMode::MergeStrict: return "merge_strict";
  }
  // Reached by a value that no case names, such as one cast from an integer.
  return "unordered";
}

bool parse_ordering_mode(std::string_view word, OrderingMode& out) {
  // Comparing with ordering_mode_name keeps parsed and printed words alike; a new mode must join
  // this list too. An unknown word leaves `out` untouched.
  for (OrderingMode m : {OrderingMode::Unordered, OrderingMode::MergeByStamp, OrderingMode::MergeStrict}) {
    if (word == ordering_mode_name(m)) {
      out = m;
      return true;
    }
  }
  std::string msg = "unknown ordering mode " + std::string(word) +
                    ", expected unordered, merge_by_stamp or merge_strict";
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return false;
}

}  // namespace quenlor::py
