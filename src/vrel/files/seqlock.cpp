#include "vrel/files/seqlock.hpp"

namespace quenlor {
namespace {

// Whether process `pid`, named with start code `code`, may be inside a write to the file
// that holds `where`: it is this process, or it maps that file, or nothing says it
// does not. A wait on a live writer asks at every probe, and each asking reads two maps
// files, so a yes is remembered for a while in the asking thread. Only a yes: it can
// only keep a waiter waiting a little longer, never take a write from a live writer.
bool may_be_writer(std::int32_t pid, std::uint64_t code, const void* where) noexcept {
  if (pid == this_process_id()) return true;
  struct Yes {
    std::int32_t pid = 0;
    std::uint64_t code = 0;
    const void* where = nullptr;
    std::chrono::steady_clock::time_point at{};
  };
  thread_local Yes last;
  const auto now = std::chrono::steady_clock::now();
  if (last.pid == pid && last.code == code && last.where == where && now - last.at < kSeqlockStallLimit) return true;
  if (process_maps_file_at(pid, where) == false) return false;
  last = {pid, code, where, now};
  return true;
}

}  // namespace

bool seqlock_writer_lives(std::uint32_t name, const void* where, unsigned code_bits) noexcept {
  const auto pid = static_cast<std::int32_t>(name & kSeqlockPidMask);
  const std::uint64_t code = name >> kSeqlockPidBits;
  if (pid == 0 || code == 0 || process_ended_by_code(pid, code, code_bits)) return false;
  return may_be_writer(pid, code, where);
}

}  // namespace quenlor
