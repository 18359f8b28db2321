// The record of one core class in one load band: how long a waiter took to
// notice a store while spinning, monitor-waiting or parked, and the spin a
// wait gets from it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrel/waits/park_spin.hpp"
#include "vrel/waits/wait_calibration_files.hpp"
#include "vrel/waits/wait_calibration_intrinsic.hpp"
#include "vrel/waits/wait_calibration_window.hpp"

namespace quenlor {

// Which waker table a parked waiter sleeps on: anonymous memory of this
// process, or a file other processes may wake it through.
enum class WakingKind : std::uint8_t { Local, CrossProcess };
std::string_view waking_kind_name(WakingKind kind) noexcept;

struct BandRecord {
  Window spin;
  std::vector<std::pair<MonitorState, Window>> monitors;  // at most one per state, in file order
  std::vector<std::pair<WakingKind, Window>> parks;       // at most one per kind, in file order
};

std::vector<std::string> band_record_lines(const BandRecord& record);
std::expected<BandRecord, std::string> parse_band_record(const RecordLines& lines);

// Every statistic within 1 to 1000 × rate, every busy reading within 0 to
// `processors`.
std::expected<void, std::string> check_band_record(const BandRecord& record, double rate, std::uint32_t processors);

// What the spin choice takes from the host and the environment.
struct SpinChoiceContext {
  bool invariant_tsc = false;
  bool no_monitor_wait = false;
  std::optional<std::uint64_t> monitor_wait_cycles;
  std::optional<std::uint32_t> pre_park_spin;
};

// The spin for waits of one kind, or none when the record has no usable park
// wake of that kind.
std::optional<ParkSpin> choose_band_spin(const IntrinsicRecord& intrinsic, const BandRecord& band, WakingKind kind,
                                         const SpinChoiceContext& context);

}  // namespace quenlor
