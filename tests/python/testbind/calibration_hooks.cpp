/*
 * Exposes the process's wait calibration in plain forms, as JSON text and as tuples of spin
 * settings. The state query takes one snapshot from the process calibrator and builds the JSON by
 * hand from it, leaf values first, then lists, then one object per class. The spin queries and the
 * JSON both flatten a ParkSpin through the same helper, so their field order agrees. A further
 * hook replaces the load source in the calibration options.
 */
#include "calibration_hooks.hpp"

#include <cstdio>

#include "py/bind/module.hpp"
#include "vrel/waits/wait_calibration.hpp"

namespace quenlor::py::testbind {

namespace {

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays intact. The unsigned cast matters
// where char is signed: 0xC3 would otherwise be negative and be escaped as a control character.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Items are joined as they are, so each must already be valid JSON: "1" and "null" give [1,null].
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

SpinTuple spin_tuple(const ParkSpin& s) {
  return {s.mode, s.guard_cycles, s.budget_cycles, s.cycle_scale, s.monitor, s.monitor_state, s.rounds};
}

std::string spin_json(const std::optional<ParkSpin>& s) {
  if (!s) return "null";
  auto [mode, guard, budget, scale, monitor, state, rounds] = spin_tuple(*s);
  // Six integers of at most 20 digits, a double of at most 24 characters and 8 punctuation marks
  // come to 152, so the text is not truncated.
  char buf[200];
  std::snprintf(buf, sizeof buf, "[%llu,%llu,%llu,%.17g,%llu,%llu,%llu]", (unsigned long long)mode,
                (unsigned long long)guard, (unsigned long long)budget, scale, (unsigned long long)monitor,
                (unsigned long long)state, (unsigned long long)rounds);
  return buf;
}

const char* intrinsic_name(IntrinsicState::Kind k) {
  // Indexed by the enum's numeric value with no range check, so the order here must follow the
  // enumerators.
  static const char* names[] = {"not attempted", "measuring", "ready", "failed"};
  return names[static_cast<int>(k)];
}
const char* origin_name(IntrinsicState::Origin o) {
  static const char* names[] = {"read from cache", "measured and saved", "measured, not saved"};
  return names[static_cast<int>(o)];
}
const char* band_name(BandState::Kind k) {
  static const char* names[] = {"not attempted", "in progress", "failed", "done"};
  return names[static_cast<int>(k)];
}

}  // namespace

bool calibration_steady_load(double busy_fraction, std::uint32_t processors) {
  return configure_process_calibration([=](CalibrationOptions& options) {
    options.sources.read_proc_stat = steady_load_proc_stat(busy_fraction, processors);
  });
}

std::string calibration_state() {
  Calibrator* calibrator = process_calibrator();
  if (!calibrator) return "{\"started\":false}";
  CalibrationSnapshot snap = calibrator->snapshot();
  std::vector<std::string> notes, classes;
  for (const std::string& note : snap.notes) notes.push_back(json_text(note));
  for (const auto& c : snap.classes) {
    std::vector<std::string> bands, from_cache, messages, local, cross;
    // The five lists grow together, so index b means the same load band in each.
    for (std::size_t b = 0; b < kLoadBands; ++b) {
      bands.push_back(json_text(band_name(c.bands[b])));
      from_cache.push_back(c.band_from_cache[b] ? "true" : "false");
      messages.push_back(json_text(c.band_messages[b]));
      local.push_back(spin_json(c.local[b]));
      cross.push_back(spin_json(c.cross_process[b]));
    }
    classes.push_back("{\"name\":" + json_text(c.name) + ",\"intrinsic\":" + json_text(intrinsic_name(c.intrinsic)) +
                      ",\"origin\":" + json_text(origin_name(c.origin)) +
                      ",\"reason\":" + json_text(c.intrinsic_reason) + ",\"bands\":" + json_list(bands) +
                      ",\"from_cache\":" + json_list(from_cache) + ",\"messages\":" + json_list(messages) +
                      ",\"local\":" + json_list(local) + ",\"cross_process\":" + json_list(cross) + "}");
  }
  // The std::string makes the first + a string concatenation; two plain character pointers cannot
  // be added.
  return "{\"started\":true,\"published\":" + std::string(snap.published ? "true" : "false") +
         ",\"failure\":" + (snap.failure_note ? json_text(*snap.failure_note) : "null") +
         ",\"cache_dir\":" + (snap.cache_dir ? json_text(*snap.cache_dir) : "null") +
         ",\"band\":" + std::to_string(snap.current_band) + ",\"notes\":" + json_list(notes) +
         ",\"classes\":" + json_list(classes) + "}";
}

SpinTuple park_spin(bool cross_process) {
  Detached detached;  // the first lookup may start the calibration thread
  return spin_tuple(calibrated_park_spin(cross_process));
}

SpinTuple default_spin() { return spin_tuple(default_park_spin()); }

}  // namespace quenlor::py::testbind
