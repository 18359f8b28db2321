// A forked child run one machine instruction at a time (ptrace), so that a test can
// kill it after exactly k instructions of an operation: every point at which a process
// can die inside it, where a hook names only a few and a random kill rarely lands in a
// narrow window.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace quenlor::testing {

class SteppedChild {
 public:
  // Forks a child that stops before `body` and runs it only as the test steps it.
  explicit SteppedChild(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
      ::raise(SIGSTOP);
      body();
      ::raise(SIGSTOP);  // the body returned: the test sees this stop, not a step
      ::_exit(0);
    }
    int status = 0;
    traced_ = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP;
    if (!traced_) pid_ = -1;  // exited (tracing refused), reaped
  }
  SteppedChild(const SteppedChild&) = delete;
  SteppedChild& operator=(const SteppedChild&) = delete;
  ~SteppedChild() { kill(); }

  // False where this system refuses tracing (the test then skips).
  bool traced() const { return traced_; }
  pid_t pid() const { return pid_; }

  // Runs one instruction of the body: false once the body has returned.
  bool step() {
    if (pid_ <= 0 || finished_) return false;
    int status = 0;
    if (::ptrace(PTRACE_SINGLESTEP, pid_, nullptr, nullptr) != 0 || ::waitpid(pid_, &status, 0) != pid_ ||
        !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
      finished_ = true;
    }
    return !finished_;
  }

  // Runs on at full speed until an instruction writes to one of up to four aligned
  // 8-byte words (hardware watchpoints; the child maps them where the test does), and
  // stops just after it; where the watchpoints cannot be set, runs one instruction.
  // False once the body has returned.
  bool run_until_written(std::initializer_list<const void*> words) {
    if (pid_ <= 0 || finished_) return false;
    if (!watch_writes(words)) return step();
    int status = 0;
    if (::ptrace(PTRACE_CONT, pid_, nullptr, nullptr) != 0 || ::waitpid(pid_, &status, 0) != pid_ ||
        !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
      finished_ = true;
      return false;
    }
    watch_writes({});
    return true;
  }

  // Runs on at full speed until the body returns from system call `number` made with
  // `first` as its first argument, and stops there. False once the body returned, or
  // on a machine whose system call registers this does not know.
  bool run_past_syscall(long number, long first) {
    for (;;) {
      long made = 0, with = 0;
      if (!run_past_next_syscall(&made, &with)) return false;
      if (made == number && with == first) return true;
    }
  }

  // Runs on at full speed until the body returns from its next system call, and stops
  // there, telling which call it was and its first argument. False once the body
  // returned, or on a machine whose system call registers this does not know.
  bool run_past_next_syscall(long* number = nullptr, long* first = nullptr) {
#if defined(__x86_64__)
    if (pid_ <= 0 || finished_) return false;
    if (::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) return false;
    for (bool entering = true;; entering = !entering) {  // a call stops the child going in, then coming out
      int status = 0;
      if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr) != 0 || ::waitpid(pid_, &status, 0) != pid_ ||
          !WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        finished_ = true;
        return false;
      }
      if (entering) continue;
      user_regs_struct regs{};
      if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) return false;
      if (number != nullptr) *number = static_cast<long>(regs.orig_rax);
      if (first != nullptr) *first = static_cast<long>(regs.rdi);
      return true;
    }
#else
    (void)number, (void)first;
    return false;
#endif
  }

  // Lets the child run on by itself, untraced: it stops for good once its body
  // returned, and is killed with this.
  void let_go() {
    if (pid_ > 0 && !finished_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  }

  // Kills the child where it stands and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Debug registers 0-3 watch for writes to `words` (none: the watch is off).
  bool watch_writes(std::initializer_list<const void*> words) {
#if defined(__x86_64__)
    if (words.size() > 4) return false;
    auto poke = [&](int reg, long value) {
      const auto at = offsetof(struct user, u_debugreg) + reg * sizeof(long);
      return ::ptrace(PTRACE_POKEUSER, pid_, reinterpret_cast<void*>(at), reinterpret_cast<void*>(value)) == 0;
    };
    long control = 0;
    int reg = 0;
    for (const void* word : words) {
      if (!poke(reg, reinterpret_cast<long>(word))) return false;
      control |= 1l << (2 * reg) | 0b1001l << (16 + 4 * reg);  // enabled; on write, 8 bytes
      ++reg;
    }
    return poke(7, control);
#else
    return words.size() == 0;
#endif
  }

  pid_t pid_ = -1;
  bool traced_ = false, finished_ = false;
};

}  // namespace quenlor::testing
