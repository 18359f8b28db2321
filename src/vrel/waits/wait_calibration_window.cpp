/*
 * Writes and reads back measured windows, and reduces a set of them to the one to keep.
 * window_statistics checks that the statistics are finite, sorts a copy to judge their spread,
 * then picks from the caller's windows so that the busy value stays with its statistic. Failures
 * carry the offending values as text.
 */
#include "vrel/waits/wait_calibration_window.hpp"

#include <algorithm>
#include <cmath>

#include "vrel/base/io_failure.hpp"
#include "vrel/waits/wait_calibration_numbers.hpp"

namespace quenlor {

namespace {

// NaN and infinities count as numbers here; only window_statistics rejects them, and only in the
// statistic.
std::expected<double, std::string> parse_number(std::string_view word) {
  auto value = parse_float_word(word);
  if (!value) return std::unexpected(debug_quote(word) + " is not a number: " + value.error());
  return *value;
}

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

std::string Window::text() const {
  return number_text(statistic) + " " + (busy ? number_text(*busy) : std::string("-"));
}

std::string Window::debug() const {
  return "Window { statistic: " + number_debug(statistic) +
         ", busy: " + (busy ? "Some(" + number_debug(*busy) + ")" : std::string("None")) + " }";
}

std::string windows_debug(std::span<const Window> windows) {
  std::vector<std::string> items;
  for (const Window& w : windows) items.push_back(w.debug());
  return list_debug(items);
}

std::expected<Window, std::string> parse_window(std::string_view statistic, std::string_view busy) {
  Window window;
  // With both words malformed, the error names the busy word.
  if (busy != "-") {
    auto value = parse_number(busy);
    if (!value) return std::unexpected(value.error());
    window.busy = *value;
  }
  auto value = parse_number(statistic);
  if (!value) return std::unexpected(value.error());
  window.statistic = *value;
  return window;
}

std::expected<Window, std::string> window_statistics(std::span<const Window> windows) {
  if (windows.empty()) return std::unexpected("there are no windows");
  // Must come before the sort, since NaN would break the ordering that std::sort requires.
  for (const Window& w : windows) {
    if (!std::isfinite(w.statistic)) {
      return std::unexpected("a window's statistic is not finite: " + windows_debug(windows));
    }
  }
  std::vector<double> sorted;
  for (const Window& w : windows) sorted.push_back(w.statistic);
  // Total order: -0.0 before 0.0, as the statistics are compared bit for bit.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
  // An even count takes the lower middle: four values give index 1. For 100, 110, 120 and 130 the
  // median is 110 and the spread 30, so the set passes; 10, 20 and 35 spread 25 past a median of
  // 20 and fail.
  double median = sorted[(sorted.size() - 1) / 2];
  double spread = sorted.back() - sorted.front();
  if (spread > median) {
    std::vector<std::string> items;
    for (double s : sorted) items.push_back(number_debug(s));
    return std::unexpected("the windows spread " + number_text(spread) + " past their median " +
                           number_text(median) + ": " + list_debug(items));
  }
  const Window* smallest = &windows[0];
  for (const Window& w : windows) {
    // The strict comparison keeps the earliest window among equal statistics.
    if (w.statistic < smallest->statistic) smallest = &w;
  }
  return *smallest;
}

}  // namespace quenlor
