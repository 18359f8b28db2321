// One measured window of a calibration quantity, and the statistic that turns
// the windows of one quantity into the one that is kept.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor {

struct Window {
  double statistic = 0;         // in the quantity's unit
  std::optional<double> busy;   // busy processors of the machine during the window

  // "{statistic} {busy}" or "{statistic} -", as cache files hold it.
  std::string text() const;
  // Window { statistic: 150.0, busy: Some(1.5) }
  std::string debug() const;
};

std::string windows_debug(std::span<const Window> windows);

// The two words of a window; the busy word is read first.
std::expected<Window, std::string> parse_window(std::string_view statistic, std::string_view busy);

// The window with the smallest statistic, unless the statistics are not all
// finite or spread further than their (lower) median.
std::expected<Window, std::string> window_statistics(std::span<const Window> windows);

}  // namespace quenlor
