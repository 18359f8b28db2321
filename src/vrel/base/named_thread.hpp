// Detached background threads with a name, for the process-wide services
// (the cached clock, the wait calibration) that run for the life of the process.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

// Linux keeps 15 bytes of a thread's name; longer names are cut to that.
inline constexpr std::size_t kThreadNameMax = 15;
std::string thread_name_cut(std::string_view name);

// Names the calling thread (cut to 15 bytes).
void name_current_thread(std::string_view name);

inline constexpr std::size_t kServiceThreadStack = 2 * 1024 * 1024;

// Starts a detached thread named `name` that runs `body`. The failure is the
// operating system's answer to the thread creation.
std::expected<void, IoFailure> spawn_detached_thread(std::string_view name, std::function<void()> body);

}  // namespace quenlor
