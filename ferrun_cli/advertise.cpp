// "advertise": this PC announced over DNS-SD for a while, with both service types, under
// the all-zero server identifier, then withdrawn.
#include <algorithm>
#include <chrono>
#include <ostream>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_cli/commands.hpp"
#include "ferrun_server/advertise/advertiser.hpp"

namespace ferrun_cli {

namespace adv = ferrun_server::advertise;

namespace {

// A wait of up to 2^64 seconds overflows the timer's clock; a century is as good as forever.
constexpr std::uint64_t kLongestWaitSeconds = 100ULL * 365 * 24 * 3600;

}  // namespace

asio::awaitable<std::expected<void, CliError>> cli_advertise(
    CliCommand::Advertise command, std::shared_ptr<adv::ResponderFactory> factory,
    CliContext context) {
  const adv::AdvertiseRequest request{command.name, std::string(kAdvertiseServerId), command.port,
                                      command.port};
  auto registering = [factory, request] { return adv::dns_sd_register(*factory, request); };
  auto registered = co_await ferrun_core::sync::run_blocking(context.pool, registering);
  if (!registered) {
    co_return std::unexpected(CliError(CliError::Server{ferrun_server::engine::ServerError{
        ferrun_server::engine::ServerError::Mdns{std::move(registered.error())}}}));
  }
  auto advertisement = std::make_shared<adv::Advertisement>(std::move(*registered));

  *context.out << fmt::format("advertising {} on port {} for {} s\n",
                              fmt::join(advertisement->names, ", "), command.port, command.seconds)
               << std::flush;
  if (command.seconds > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(std::min(command.seconds, kLongestWaitSeconds)));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The goodbyes block, so the advertisement is let go on the blocking pool.
  auto withdrawing = [held = std::move(advertisement)]() mutable { held.reset(); };
  co_await ferrun_core::sync::run_blocking(context.pool, withdrawing);
  co_return std::expected<void, CliError>();
}

asio::awaitable<std::expected<void, CliError>> cli_advertise(CliCommand::Advertise command,
                                                             CliContext context) {
  co_return co_await cli_advertise(std::move(command), adv::embedded_responder_factory(), context);
}

}  // namespace ferrun_cli
