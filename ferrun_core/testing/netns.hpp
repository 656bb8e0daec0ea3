// Test helpers: a pair of network namespaces of the test's own, joined by a veth pair
// with a documentation-range address on each end, removed again at the end (for the
// DNS-SD tests); and a child program talked to line by line (its standard input and output
// on pipes, its standard error kept for the failure message).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/testing/child_run.hpp"

extern char** environ;

namespace ferrun_core::test {

class NetnsPair {
 public:
  static constexpr const char* kServerAddress = "192.0.2.1";
  static constexpr const char* kBrowserAddress = "192.0.2.2";

  // Empty error when both namespaces and the link stand.
  NetnsPair() {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    server_ = "frsrv" + tag;
    browser_ = "frbrw" + tag;
    const std::string veth_a = "frva" + tag;
    const std::string veth_b = "frvb" + tag;
    if (!ip({"netns", "add", server_})) return;
    made_server_ = true;
    if (!ip({"netns", "add", browser_})) return;
    made_browser_ = true;
    // Made inside the server namespace at once: the link never exists on the machine's side.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", server_, "link", "add", veth_a, "type", "veth", "peer", "name", veth_b, "netns",
         browser_},
        {"-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", veth_a},
        {"-n", browser_, "addr", "add", std::string(kBrowserAddress) + "/24", "dev", veth_b},
        {"-n", server_, "link", "set", "lo", "up"},
        {"-n", browser_, "link", "set", "lo", "up"},
        {"-n", server_, "link", "set", veth_a, "up"},
        {"-n", browser_, "link", "set", veth_b, "up"},
    };
    for (const auto& step : steps) {
      if (!ip(step)) return;
    }
  }
  ~NetnsPair() {
    // Deleting a namespace takes its end of the veth pair, and so the whole pair.
    if (made_browser_) ip({"netns", "del", browser_});
    if (made_server_) ip({"netns", "del", server_});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& error() const { return error_; }
  const std::string& server() const { return server_; }
  const std::string& browser() const { return browser_; }

 private:
  bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = ferrun_core::test::run_child(argv);
    if (run.exit_code == 0) return true;
    if (error_.empty()) {
      error_ = "ip";
      for (const auto& a : args) error_ += " " + a;
      error_ += ": " + (run.start_error.empty() ? run.err : run.start_error);
    }
    return false;
  }

  std::string server_;
  std::string browser_;
  bool made_server_ = false;
  bool made_browser_ = false;
  std::string error_;
};

class LineChild {
 public:
  explicit LineChild(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    err_file_ = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (err_file_ != nullptr) posix_spawn_file_actions_adddup2(&actions, ::fileno(err_file_), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) pid_ = -1;
  }
  ~LineChild() {
    close_input();
    if (pid_ > 0) {
      // A child that does not end once its input closed is stopped.
      if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
      }
    }
    if (from_child_ >= 0) ::close(from_child_);
    if (err_file_ != nullptr) std::fclose(err_file_);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The running child's process id; -1 once it has been reaped.
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (to_child_ >= 0) (void)!::write(to_child_, text.data(), text.size());
  }
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // The next line, or none once the time is up or the child closed its output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
      pollfd fd{from_child_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for the child's end; true once it has ended (the status is kept).
  bool wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = st;
        return true;
      }
      ::usleep(20'000);
    }
    return false;
  }
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  std::string error_output() const {
    if (err_file_ == nullptr) return {};
    std::string text;
    std::rewind(err_file_);
    char chunk[1024];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, err_file_)) > 0) text.append(chunk, n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
  std::FILE* err_file_ = nullptr;
  std::string buffer_;
};

}  // namespace ferrun_core::test
