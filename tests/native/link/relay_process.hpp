// The impairment relay (tests/python/link/udp_relay.py) run as a program for
// a native test, or its loop built in (native_relay.hpp): started with its
// arguments, its listening port read from the line it prints, stepped by
// commands while it runs ("both loss 0.2", "blackout 5", "rebind"), and ended
// (SIGTERM, then waited for) when the test is done.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "link/native_relay.hpp"
#include "vrel/link/socket_address.hpp"

namespace quenlor::testing {

// The script, relative to the build directory the tests run in.
inline constexpr const char* kRelayScript = "../tests/python/link/udp_relay.py";

class RelayProcess {
 public:
  // `arguments` after the script's name, e.g. {"--target", "127.0.0.1:5", "--loss", "0.05"};
  // it listens on 127.0.0.1 with a port of its own choosing.
  explicit RelayProcess(std::vector<std::string> arguments) {
    start([&] {
      std::vector<std::string> all{"python3", kRelayScript, "--listen", "127.0.0.1:0", "--seconds", "120"};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
    });
  }
  // The relay's loop built in (native_relay.hpp), for a run that moves more
  // datagrams than the program keeps up with. The child is forked without a
  // new program, so the test starts no thread before it.
  RelayProcess(const SocketAddress& target, std::uint64_t seed, NativeRelayRates both) {
    start([&] {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close_range(3, ~0u, 0);  // the test's descriptors are not the relay's to hold open
      NativeRelay(target, seed, both).run();
    });
  }
  ~RelayProcess() {
    if (commands_ >= 0) ::close(commands_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (answers_ != nullptr) std::fclose(answers_);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  static bool available() { return ::access(kRelayScript, R_OK) == 0; }
  // None when the relay did not start.
  const std::optional<SocketAddress>& address() const { return address_; }

  // One command line (see udp_relay.py); answers whether the relay put it in
  // force. The relay answers at once, or is gone: the read ends either way.
  bool command(const std::string& line) {
    if (commands_ < 0 || answers_ == nullptr) return false;
    const std::string text = line + "\n";
    if (::write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    char answer[256] = {};
    return std::fgets(answer, sizeof answer, answers_) != nullptr && std::string(answer) == "ok\n";
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  FILE* answers_ = nullptr;
  std::optional<SocketAddress> address_;

  // Forks the relay with its standard input and output on pipes of ours, and
  // reads the line that names its port: "relaying ('127.0.0.1', P) -> ...".
  template <class Child>
  void start(Child child) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      child();
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    commands_ = in[1];
    answers_ = ::fdopen(out[0], "r");
    char line[256] = {};
    if (answers_ != nullptr && std::fgets(line, sizeof line, answers_) != nullptr) {
      const std::string text(line);
      if (const auto at = text.find("', "); at != std::string::npos) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(at + 3))));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_ = SocketAddress::v4(a);
      }
    }
  }
};

}  // namespace quenlor::testing
