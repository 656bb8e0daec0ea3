// The claim on the next Ctrl+C.
#include "ferrun_cli/ctrl_c.hpp"

namespace ferrun_cli {

CtrlC::CtrlC() : CtrlC(std::nullopt) {}

CtrlC::CtrlC(std::optional<ferrun_core::IoError> install_error)
    : state_(std::make_shared<State>()) {
  state_->install_error = std::move(install_error);
}

// The id is compared so that a replaced claim cannot cancel its successor: once claim 2 has
// replaced claim 1, destroying 1 changes nothing.
CtrlC::Claim::~Claim() {
  std::lock_guard lock(state_->mutex);
  if (state_->claim_id != id_) return;
  state_->claim_id = 0;
  state_->claimed.reset();
}

boost::asio::awaitable<void> CtrlC::Claim::wait() const {
  co_await arrived_.wait();
}

std::expected<std::unique_ptr<CtrlC::Claim>, ferrun_core::IoError> CtrlC::claim() const {
  std::lock_guard lock(state_->mutex);
  if (state_->install_error) return std::unexpected(*state_->install_error);
  ferrun_core::sync::ShutdownSignal arrived;
  // Ids start at 1 and each is used once, so 0 can mean no claim.
  state_->claim_id = state_->next_id++;
  state_->claimed = arrived;
  return std::make_unique<Claim>(state_, state_->claim_id, std::move(arrived));
}

bool CtrlC::deliver() const {
  std::optional<ferrun_core::sync::ShutdownSignal> claimed;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out under the lock, so two deliveries cannot spend the same claim.
    claimed = std::exchange(state_->claimed, std::nullopt);
    state_->claim_id = 0;
  }
  if (!claimed) return false;
  // Triggered after unlocking, since ~Claim takes this same mutex.
  claimed->trigger();
  return true;
}

}  // namespace ferrun_cli
