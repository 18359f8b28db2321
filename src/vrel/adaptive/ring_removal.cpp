#include "vrel/adaptive/ring_removal.hpp"

#include <unistd.h>

#include <cerrno>

#include "vrel/files/shm_file.hpp"

namespace quenlor {

std::string ring_pair_file(std::string_view base, std::string_view kind, std::uint64_t index) {
  return std::string(base) + "." + std::string(kind) + "." + std::to_string(index) + ".bin";
}

std::string ring_pair_shm(std::string_view prefix, std::string_view kind, std::uint64_t index) {
  return std::string(prefix) + "_" + std::string(kind) + "_" + std::to_string(index);
}

void RemovalReport::count(std::string_view name, const std::expected<void, IoFailure>& outcome) {
  if (outcome) {
    ++removed;
  } else if (outcome.error().kind() == IoErrorKind::NotFound) {
    ++missing;
  } else {
    ++failed;
    if (!first_failure) first_failure = Failure{std::string(name), outcome.error().kind(), outcome.error().text()};
  }
}

void remove_file_reporting(RemovalReport& report, std::string_view path) {
  std::expected<void, IoFailure> outcome;
  if (path.find('\0') != std::string_view::npos) {
    outcome = std::unexpected(IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  } else if (::unlink(std::string(path).c_str()) != 0) {
    outcome = std::unexpected(IoFailure::last_os_error());
  }
  report.count(path, outcome);
}

void remove_shm_reporting(RemovalReport& report, std::string_view key) {
  report.count(key, shm_file_remove(key));
}

namespace {
template <class Remove, class Pair>
void remove_ring_names(RemovalReport& report, std::string_view at, std::uint64_t k, const char* const (&solo)[4],
                       const char* last, Remove remove, Pair pair) {
  for (const char* suffix : solo) remove(report, ring_file_name(at, suffix));
  for (std::uint64_t i = 0; i < k; ++i) {
    remove(report, pair(at, "mpsc", i));
    remove(report, pair(at, "mpmc", i));
  }
  remove(report, ring_file_name(at, last));
}
}  // namespace

void remove_ring_files(RemovalReport& report, std::string_view base, std::uint64_t k) {
  static constexpr const char* kSolo[4] = {".spsc.bin", ".vyukov.bin", ".frames.bin", ".ordering.bin"};
  remove_ring_names(report, base, k, kSolo, ".peers.bin", remove_file_reporting, ring_pair_file);
}

void remove_ring_shm_names(RemovalReport& report, std::string_view prefix, std::uint64_t k) {
  static constexpr const char* kSolo[4] = {"_spsc", "_vyukov", "_frames", "_ordering"};
  remove_ring_names(report, prefix, k, kSolo, "_peers", remove_shm_reporting, ring_pair_shm);
}

}  // namespace quenlor
