// Runs one test of this binary in a fresh process (fork, then exec of the
// binary itself), so that a switch read once per process is read afresh there
// whatever the tests before it decided. The test named runs only when
// QUENLOR_TEST_ALONE names it (alone_here()), and ends its process itself.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "test_support.hpp"

namespace quenlor::testing {

// Whether this process was started to run `test` alone.
inline bool alone_here(const char* test) {
  const char* wanted = std::getenv("QUENLOR_TEST_ALONE");
  return wanted != nullptr && std::string(wanted) == test;
}

// The exit status of `test` run alone with QUENLOR_RING_DEBUG set to `debug`
// (unset when null), and what it wrote to standard error; its pid in `pid`.
inline std::pair<int, std::string> run_alone(const char* test, const char* debug, pid_t* pid = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {-2, ""};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::setenv("QUENLOR_TEST_ALONE", test, 1);
    if (debug) ::setenv("QUENLOR_RING_DEBUG", debug, 1); else ::unsetenv("QUENLOR_RING_DEBUG");
    const std::string filter = std::string("--gtest_filter=") + test;
    ::execl("/proc/self/exe", "quenlor_native_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (pid) *pid = child;
  return {wait_child(child), err};
}

}  // namespace quenlor::testing
