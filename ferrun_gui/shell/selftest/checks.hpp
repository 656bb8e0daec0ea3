// The self-test's rows: how each check turns what the server, the API, the folders, the
// tools and the firewall say into a passed, failed or skipped row with its text, and the
// one-line summary of a run. Pure, apart from the probe file and its blocking write.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_gui/compose/host_records.hpp"
#include "ferrun_gui/shell/selftest/http_client.hpp"
#include "ferrun_jobs/tools.hpp"
#include "ferrun_server/diagnostics/firewall.hpp"
#include "ferrun_server/server_state.hpp"

namespace ferrun_gui::selftest {

using compose::CheckStatus;
using compose::SelfTestCheck;
using compose::SelfTestReport;

inline constexpr std::string_view kNoTcpListenerToAsk = "there is no TCP listener to ask";
inline constexpr std::string_view kTurnedOff = "turned off in Settings";

SelfTestCheck check_passed(std::string title, std::string detail);
SelfTestCheck check_failed(std::string title, std::string detail);
SelfTestCheck check_skipped(std::string title, std::string detail);

// Rows 1 to 4: the server's state, its TCP and QUIC listeners and its advertisement.
std::vector<SelfTestCheck> selftest_server_checks(const ferrun_server::ServerStatusSnapshot& status,
                                                  const ferrun_core::settings::Settings& settings);

// Where the self-test asks: the bound address, an unspecified one as the loopback address
// of its family, the same port.
boost::asio::ip::tcp::endpoint selftest_target(const boost::asio::ip::tcp::endpoint& bound);

// Row 5 from the answer to "/v1/hello", given the milliseconds since the first request.
SelfTestCheck hello_check(const std::expected<HttpAnswer, std::string>& answer,
                          const std::function<std::int64_t()>& elapsed_ms);
// Row 6 from the answer to "/v1/library".
SelfTestCheck library_check(const std::expected<HttpAnswer, std::string>& answer);

// Rows 5 and 6, both skipped without a TCP listener (and then no connection is made).
boost::asio::awaitable<std::vector<SelfTestCheck>> selftest_http_checks(
    std::optional<boost::asio::ip::tcp::endpoint> bound, HttpLimits limits = {});

// Row 7: the server's library folders.
SelfTestCheck selftest_folders_check(const ferrun_server::ServerStatusSnapshot& status);

// ".selftest-" and the process id.
std::string probe_file_name();
// Creates the folder, writes and deletes the probe file; the first failure's system text.
std::expected<void, std::string> selftest_write_probe(const std::filesystem::path& folder);
// Rows 8 and 9: the probe on the blocking pool.
boost::asio::awaitable<SelfTestCheck> selftest_folder_writable(
    std::string title, std::filesystem::path folder, ferrun_core::sync::BlockingExecutor pool);

// Rows 10 and 11. None: not looked for yet.
SelfTestCheck selftest_tool_check(std::string title,
                                  const std::optional<ferrun_jobs::ToolLookup>& tool);

// Row 12.
SelfTestCheck selftest_firewall_check(
    const std::optional<ferrun_server::diagnostics::FirewallReport>& report);

}  // namespace ferrun_gui::selftest
