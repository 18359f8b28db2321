// Small helpers shared by the native tests: scratch directories, forked children,
// memory shared with them.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quenlor::testing {

// Built with a sanitizer, whose runtime makes system calls of its own and
// starts no threads in a child forked from a threaded process.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `prefix` followed by `n` in decimal: numbered("v", 3) is "v3". Built by appending,
// which g++ 12 follows; `"v" + std::to_string(n)` inserts in front, which it
// misreads as an overlapping copy of 2^63 bytes (-Wrestrict) where inlined deeply.
inline std::string numbered(std::string prefix, std::uint64_t n) { return prefix += std::to_string(n); }

// A fresh directory under /tmp, removed with its contents afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/quenlor-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// Memory shared with forked children (MAP_SHARED | MAP_ANONYMOUS), zero-filled.
template <class T>
class SharedWithChildren {
 public:
  SharedWithChildren() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    value_ = new (p) T{};
  }
  ~SharedWithChildren() {
    value_->~T();
    ::munmap(value_, sizeof(T));
  }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
};

// Runs `body` in a forked child; the child's exit status is body's answer (0 = success).
inline pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Runs `body` in a forked child that the system lets start no thread: it turns
// into the user 65534 with a process limit (RLIMIT_NPROC) of 0, which root itself
// would pass. Only root can do this: callers skip elsewhere. The exit status is
// body's answer; 90 when the child could not become that user.
inline pid_t fork_child_refused_threads(const std::function<int()>& body) {
  return fork_child([&] {
    const rlimit none{0, 0};
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      return 90;
    }
    return body();
  });
}

// Waits for a child for at most `limit`; kills it when it overstays. Answers its exit
// status, or -1 when it was killed or died of a signal.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Forks `body` into a child under process id `pid`, one another process held and gave
// up: the kernel's last id is set just below it (ns_last_pid, which only root may
// write). Other processes may take the id first: it tries again. -1 when it cannot.
inline pid_t fork_child_at_pid(pid_t pid, const std::function<int()>& body) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr) return -1;
    const bool set = std::fprintf(last, "%d", pid - 1) > 0;
    if (std::fclose(last) != 0 || !set) return -1;
    const pid_t child = fork_child([&] { return ::getpid() == pid ? body() : 0; });
    if (child == pid) return child;
    wait_child(child);
  }
  return -1;
}

// Waits (`limit` at most) until child `pid` has exited and waits to be reaped, a zombie
// that runs no code; leaves it unreaped. False when it did not exit in time.
inline bool wait_exited_unreaped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until child `pid` has stopped on a signal (true), or ended (false).
inline bool wait_stopped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// Continues the stopped child `pid` (SIGCONT) once `after` has passed, or when
// done() is called or the scope ends, whichever comes first: the backstop that bounds
// a wait on the child that never gives up.
class ContinueAfter {
 public:
  ContinueAfter(pid_t pid, std::chrono::milliseconds after)
      : thread_([this, pid, until = std::chrono::steady_clock::now() + after] {
          while (!done_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          ::kill(pid, SIGCONT);
        }) {}
  ~ContinueAfter() { done(); }
  ContinueAfter(const ContinueAfter&) = delete;
  ContinueAfter& operator=(const ContinueAfter&) = delete;

  void done() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// How a test halts a child that holds something: killed and left unreaped (a zombie
// runs no code; its parent may reap it only once its own call has returned), or
// stopped (alive, however long it runs nothing).
enum class Halt { KilledUnreaped, Stopped };
inline const char* halt_name(Halt how) { return how == Halt::Stopped ? "stopped" : "killed, not reaped"; }

// Halts child `pid` so; true once it is killed or stopped (20 seconds at most).
inline bool halt_child(pid_t pid, Halt how) {
  if (how == Halt::KilledUnreaped) {
    ::kill(pid, SIGKILL);
    return wait_exited_unreaped(pid);
  }
  ::kill(pid, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// How long a test waits for a forked child to show it has done something (its first
// write, a chosen point reached) before it calls the child stuck. It measures no speed:
// a loaded machine may keep a new child from its first step for many seconds, so the
// wait goes by what the child has done and ends early only when the child has ended;
// this bound only keeps a child that hangs from holding the test for good.
inline constexpr std::chrono::seconds kChildPatience{120};

enum class ChildProgress { Done, Ended, Stuck };

// Waits until `done()` answers true while child `pid` runs. An ended child is left
// unreaped, for the caller's wait_child to tell how it ended.
template <class Done>
ChildProgress wait_for_child(pid_t pid, Done&& done, std::chrono::milliseconds patience = kChildPatience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (done()) return ChildProgress::Done;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return done() ? ChildProgress::Done : ChildProgress::Ended;
    }
    if (std::chrono::steady_clock::now() >= give_up) return ChildProgress::Stuck;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Why a child never got where the test waited for it, for a failure's message.
inline const char* why_not(ChildProgress p) {
  switch (p) {
    case ChildProgress::Done: break;
    case ChildProgress::Ended: return "it ended first";
    case ChildProgress::Stuck: return "it made no progress within the patience";
  }
  return "it got there";
}

// Keeps `value` until the process ends, never dropping it: a forked child that must
// still hold a handle (and what the handle holds) when it is stopped or ends.
template <class T>
void keep_for_life(T value) {
  (void)new T(std::move(value));
}

// Runs `take` in a forked child, which then says so in `ready` and waits to be
// killed (a nonzero answer of `take` ends it at once). Answers its pid once it said
// so, or ended, or after the patience.
inline pid_t fork_holder(SharedWithChildren<std::atomic<int>>& ready, const std::function<int()>& take) {
  ready->store(0);
  const pid_t pid = fork_child([&]() -> int {
    if (const int failed = take()) return failed;
    ready->store(1);
    for (;;) ::pause();
  });
  (void)wait_for_child(pid, [&] { return ready->load() != 0; });
  return pid;
}

inline std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

inline std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// A writer stopped inside its write by a structure's test hook (write_pause_for_tests),
// for the test to kill there: the hook counts itself into `stopped_inside` (memory shared
// with the test, set before the fork) and waits to be killed.
inline std::atomic<int>* stopped_inside = nullptr;
inline void stop_inside_write() {
  stopped_inside->fetch_add(1);
  for (;;) ::pause();
}

// A writer stopped inside its write but alive: the hook counts itself into
// `stopped_inside` and stops its own process (SIGSTOP). Once the test continues it
// (SIGCONT) the write goes on and ends normally.
inline void pause_inside_write() {
  stopped_inside->fetch_add(1);
  ::raise(SIGSTOP);
}

// An Interrupt check that asks to stop once `after` has passed since it was made.
struct StopAfter {
  std::chrono::steady_clock::time_point at;
  explicit StopAfter(std::chrono::nanoseconds after) : at(std::chrono::steady_clock::now() + after) {}
  bool operator()() const { return std::chrono::steady_clock::now() >= at; }
};

// The longest of the waits noted, in memory shared with forked children.
struct LongestWait {
  std::atomic<std::int64_t> ns{0};
  void note(std::chrono::steady_clock::duration d) {
    const std::int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::int64_t seen = ns.load();
    while (n > seen && !ns.compare_exchange_weak(seen, n)) {
    }
  }
  std::chrono::nanoseconds longest() const { return std::chrono::nanoseconds(ns.load()); }
};

// Waits, for ten seconds at most, until `progress` has moved `steps` past `from`.
inline void wait_for_progress(const std::atomic<std::uint64_t>& progress, std::uint64_t from, std::uint64_t steps) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (progress.load() < from + steps && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// Kills a forked worker with SIGKILL at a random moment of its loop: once `progress`
// (counted by the worker, `from` when it was forked) shows it under way, up to
// `within_us` microseconds later. Answers wait_child's answer (-1 for the kill; a
// worker that ended first answers its own status), or -2 for a worker that never got
// going within the patience (killed all the same).
template <class Random>
int kill_under_way(pid_t pid, const std::atomic<std::uint64_t>& progress, std::uint64_t from, Random& random,
                   unsigned within_us) {
  const bool stuck = wait_for_child(pid, [&] { return progress.load() >= from + 4; }) == ChildProgress::Stuck;
  if (!stuck) std::this_thread::sleep_for(std::chrono::microseconds(random() % within_us));
  ::kill(pid, SIGKILL);
  const int status = wait_child(pid);
  return stuck ? -2 : status;
}

// Keeps the calling thread, and the threads it starts meanwhile, on one CPU of those
// it may use, until destroyed: the machine a loaded host gives two racing threads,
// where one that holds a lock when it is preempted keeps the other out for its slice.
class OnOneCpu {
 public:
  OnOneCpu() {
    if (::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OnOneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// Threads that keep the processor busy, started on the caller's processors (under
// OnOneCpu, its one CPU) and stopped when destroyed: a loaded machine, on which
// every yield of the caller gives the processor to one of them for a slice.
class BusyThreads {
 public:
  explicit BusyThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyThreads() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// In a forked child: give up root (tests run as root, which ignores permissions).
inline bool drop_to_nobody() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }

}  // namespace quenlor::testing
