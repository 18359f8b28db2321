// The calibration cache files: a six-line header that ties a file to this
// host, class and record, then body lines of words. Files are written whole
// under a temporary name and renamed into place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

inline constexpr std::uint32_t kCalibrationFormatVersion = 3;

// What the header says of the host: all must match for a file to be used.
struct CalibrationHost {
  std::string cpu;         // "{vendor or -} {family} {model} {stepping}"
  std::uint32_t processors = 0;
  std::string hypervisor;  // "none" when there is none
};

std::string format_calibration_record(const CalibrationHost& host, std::string_view class_name,
                                      std::string_view record_name, const std::vector<std::string>& body);

using RecordLines = std::vector<std::vector<std::string>>;

// The body lines as word lists, or why the header does not match.
std::expected<RecordLines, std::string> read_calibration_record(std::string_view text, const CalibrationHost& host,
                                                                std::string_view class_name,
                                                                std::string_view record_name);

// A cache file's text, or the io failure (NotFound when there is no file,
// InvalidData when it is not UTF-8). Links are not followed: the directory
// holds only files this user wrote.
std::expected<std::string, IoFailure> read_cache_file(const std::string& path);

// Writes `text` to dir/name through "{name}.{pid}.{counter}.tmp" and a rename.
std::expected<void, std::string> write_cache_file_atomically(const std::optional<std::string>& dir,
                                                            std::string_view name, std::string_view text);

// Creates a file for this user alone: exclusively, without following a link,
// mode 0600. A leftover of a dead process of the same name is removed first.
std::expected<int, IoFailure> create_private_file(const std::string& path, int access_mode);

// "{} {} {} {}" of the processor identity; an empty vendor is written "-".
std::string calibration_cpu_text(std::string_view vendor, std::uint32_t family, std::uint32_t model,
                                 std::uint32_t stepping);

std::string join_path(std::string_view dir, std::string_view name);

}  // namespace quenlor
