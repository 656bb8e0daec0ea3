// The console's Ctrl+C, and the SIGTERM and SIGHUP that mean the same on Linux. The
// program has one signal listener (entry.cpp); a stop signal that no command has claimed
// ends the program at once, as it does before serve is running. serve claims the next one
// to stop the backend in order; that one spends the claim, so a second one ends the
// program again without waiting for the shutdown.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/io_error.hpp"
#include "ferrun_core/sync/shutdown.hpp"

namespace ferrun_cli {

class CtrlC {
  struct State;

 public:
  CtrlC();
  // `install_error`: why the program could not listen for Ctrl+C; every claim fails with it.
  explicit CtrlC(std::optional<ferrun_core::IoError> install_error);

  // Holds the claim until the Ctrl+C arrives or the value goes.
  class Claim {
   public:
    Claim(std::shared_ptr<State> state, std::uint64_t id, ferrun_core::sync::ShutdownSignal arrived)
        : state_(std::move(state)), id_(id), arrived_(std::move(arrived)) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Completes once the claimed Ctrl+C has arrived.
    boost::asio::awaitable<void> wait() const;

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
    ferrun_core::sync::ShutdownSignal arrived_;
  };

  // The next Ctrl+C goes to the returned claim (a newer claim replaces an older one).
  std::expected<std::unique_ptr<Claim>, ferrun_core::IoError> claim() const;

  // From the signal listener: true when a claim took this Ctrl+C, false when the program
  // should end.
  bool deliver() const;

 private:
  struct State {
    std::mutex mutex;
    std::optional<ferrun_core::IoError> install_error;
    std::uint64_t next_id = 1;
    std::uint64_t claim_id = 0;  // 0: no claim
    std::optional<ferrun_core::sync::ShutdownSignal> claimed;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ferrun_cli
