// Each row's rules, the probe file and the summary.
#include "ferrun_gui/shell/selftest/checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ferrun_core/overloaded.hpp"
#include "ferrun_gui/compose/blocking_step.hpp"

namespace ferrun_gui::selftest {

namespace {

namespace asio = boost::asio;
using ferrun_core::ServerStatus;
using ferrun_server::diagnostics::RuleStatus;

// Turns the results of twelve checks into rows holding a title, a detail and a passed, failed or
// skipped status. Most functions here are plain decisions over data already gathered; only the
// HTTP checks and the folder probe do work of their own, as coroutines. A failure travels as text
// inside std::expected until a row function makes it the detail of a failed row. Skipped is kept
// for what is turned off, has nothing to ask or has not been looked at yet, so it never counts as
// a failure.
constexpr std::string_view kHelloTitle = "Answers a request on this PC";
constexpr std::string_view kLibraryTitle = "Serves the library";

// Takes any endpoint type with address() and port() and rebuilds it as a TCP endpoint, so one
// formatter writes both listeners' addresses the same way.
template <class Endpoint>
std::string address_text(const Endpoint& address) {
  return socket_address_text(asio::ip::tcp::endpoint(address.address(), address.port()));
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The JSON value of a body, or the row's failure text.
std::expected<nlohmann::json, std::string> json_answer(
    const std::expected<HttpAnswer, std::string>& answer) {
  // The checks run from the outside in: transport error, HTTP status, then syntax. Only the first
  // problem reaches the row, and a body sent with any status but 200 is not parsed.
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(fmt::format("the server answered HTTP {}", answer->status));
  }
  // The false argument turns exceptions off, so malformed text comes back as a discarded value,
  // which must be tested before the value is used.
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("the answer is not JSON"));
  return value;
}

}  // namespace

SelfTestCheck check_passed(std::string title, std::string detail) {
  return {std::move(title), std::move(detail), CheckStatus::Passed};
}
SelfTestCheck check_failed(std::string title, std::string detail) {
  return {std::move(title), std::move(detail), CheckStatus::Failed};
}
SelfTestCheck check_skipped(std::string title, std::string detail) {
  return {std::move(title), std::move(detail), CheckStatus::Skipped};
}

std::vector<SelfTestCheck> selftest_server_checks(const ferrun_server::ServerStatusSnapshot& status,
                                                  const ferrun_core::settings::Settings& settings) {
  std::vector<SelfTestCheck> rows;
  const std::string running = "Server is running";
  // The visitor names each state and has no catch-all, so a state added to the variant stops the
  // build until it gets its own text. Starting and Stopping count as failed, since only Running
  // can serve.
  rows.push_back(std::visit(
      ferrun_core::Overloaded{
          [&](const ServerStatus::Running&) { return check_passed(running, "started"); },
          [&](const ServerStatus::Failed& f) { return check_failed(running, f.text); },
          [&](const ServerStatus::Stopped&) { return check_failed(running, "state: Stopped"); },
          [&](const ServerStatus::Starting&) { return check_failed(running, "state: Starting"); },
          [&](const ServerStatus::Stopping&) { return check_failed(running, "state: Stopping"); },
      },
      status.status.value));

  const std::string tcp = "Listening on TCP";
  rows.push_back(status.tcp_address ? check_passed(tcp, address_text(*status.tcp_address))
                                    : check_failed(tcp, "no TCP listener"));

  const std::string quic = "Listening on UDP (QUIC Turbo)";
  // The setting is looked at before the listener: a listener missing because the user turned it
  // off is a skipped row, not a failed one.
  if (!settings.network.enable_quic) {
    rows.push_back(check_skipped(quic, std::string(kTurnedOff)));
  } else if (status.quic_address) {
    rows.push_back(check_passed(quic, address_text(*status.quic_address)));
  } else {
    rows.push_back(check_failed(quic, "no QUIC listener; the headset falls back to TCP"));
  }

  const std::string bonjour = "Bonjour advertisement";
  if (!settings.network.advertise_bonjour) {
    rows.push_back(check_skipped(bonjour, std::string(kTurnedOff)));
  } else if (status.advertising) {
    rows.push_back(check_passed(bonjour, "the headset can find this PC"));
  } else {
    rows.push_back(check_failed(bonjour, "not advertised"));
  }
  return rows;
}

asio::ip::tcp::endpoint selftest_target(const asio::ip::tcp::endpoint& bound) {
  const auto ip = bound.address();
  if (!ip.is_unspecified()) {
    if (ip.is_v6()) {
      // Flow information and scope go; only the address and port are asked.
      return {asio::ip::address_v6(ip.to_v6().to_bytes()), bound.port()};
    }
    return bound;
  }
  if (ip.is_v6()) return {asio::ip::address_v6::loopback(), bound.port()};
  return {asio::ip::address_v4::loopback(), bound.port()};
}

// Passes only on a JSON object whose "app" is a string. elapsed_ms is called at that moment and
// not before, so the time shown includes reading and parsing the answer.
SelfTestCheck hello_check(const std::expected<HttpAnswer, std::string>& answer,
                          const std::function<std::int64_t()>& elapsed_ms) {
  const std::string title(kHelloTitle);
  auto value = json_answer(answer);
  if (!value) return check_failed(title, std::move(value.error()));
  if (value->is_object()) {
    const auto app = value->find("app");
    if (app != value->end() && app->is_string()) {
      return check_passed(
          title, fmt::format("{} answered in {} ms", app->get<std::string>(), elapsed_ms()));
    }
  }
  return check_failed(title, "the answer is not a hello message");
}

SelfTestCheck library_check(const std::expected<HttpAnswer, std::string>& answer) {
  const std::string title(kLibraryTitle);
  auto value = json_answer(answer);
  if (!value) return check_failed(title, std::move(value.error()));
  // Only the presence of "revision" is asked, whatever its type, while "items" must be an array.
  // An empty array still passes, as "0 titles".
  if (value->is_object() && value->contains("revision")) {
    const auto items = value->find("items");
    if (items != value->end() && items->is_array()) {
      const std::size_t n = items->size();
      return check_passed(title, fmt::format("{} title{}", n, n == 1 ? "" : "s"));
    }
  }
  return check_failed(title, "the answer is not a library");
}

asio::awaitable<std::vector<SelfTestCheck>> selftest_http_checks(
    std::optional<asio::ip::tcp::endpoint> bound, HttpLimits limits) {
  if (!bound) {
    co_return std::vector<SelfTestCheck>{
        check_skipped(std::string(kHelloTitle), std::string(kNoTcpListenerToAsk)),
        check_skipped(std::string(kLibraryTitle), std::string(kNoTcpListenerToAsk))};
  }
  const auto target = selftest_target(*bound);
  // Taken before the first request, so the time in the hello row covers connecting too.
  const auto start = std::chrono::steady_clock::now();
  std::vector<SelfTestCheck> rows;
  const auto hello = co_await selftest_http_get(target, "/v1/hello", limits);
  rows.push_back(hello_check(hello, [start] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  }));
  // Asked after the first request has ended and even when it failed, on a connection and with a
  // deadline of its own. With two silent requests the pair takes about twice the deadline.
  const auto library = co_await selftest_http_get(target, "/v1/library", limits);
  rows.push_back(library_check(library));
  co_return rows;
}

SelfTestCheck selftest_folders_check(const ferrun_server::ServerStatusSnapshot& status) {
  const std::string title = "Library folders can be read";
  if (status.folder_statuses.empty()) return check_skipped(title, "no folders added yet");
  std::string errors;
  // All unreadable folders are gathered into one detail, such as "/a: denied; /b: gone", so that a
  // single run names each of them. Any other watch state counts as readable here.
  for (const auto& folder : status.folder_statuses) {
    const auto* unreadable =
        std::get_if<ferrun_core::watch::FolderWatchStatus::Unreadable>(&folder.state);
    if (unreadable == nullptr) continue;
    if (!errors.empty()) errors += "; ";
    errors += folder.path.string() + ": " + unreadable->message;
  }
  if (!errors.empty()) return check_failed(title, std::move(errors));
  return check_passed(title, fmt::format("{} folders", status.folder_statuses.size()));
}

// The process id keeps two running instances from writing and deleting each other's probe in a
// shared folder.
std::string probe_file_name() {
  return ".selftest-" + std::to_string(::getpid());
}

std::expected<void, std::string> selftest_write_probe(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error. One created here stays after the probe is deleted.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const auto probe = folder / probe_file_name();
  // O_TRUNC lets a leftover probe of the same name be reused, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_text(errno));
  const bool written = ::write(fd, "ok", 2) == 2;
  // Saved before close, which may overwrite errno. The descriptor is closed on the failing path as
  // well, and the write's error is reported ahead of the close's.
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  const int close_error = errno;
  // A short write need not set errno; when it reads 0, EIO gives the row an error text instead of
  // one that says success.
  if (!written) return std::unexpected(system_text(write_error == 0 ? EIO : write_error));
  if (!closed) return std::unexpected(system_text(close_error));
  // Being unable to delete the probe also fails the check.
  if (::unlink(probe.c_str()) != 0) return std::unexpected(system_text(errno));
  return {};
}

asio::awaitable<SelfTestCheck> selftest_folder_writable(std::string title,
                                                        std::filesystem::path folder,
                                                        ferrun_core::sync::BlockingExecutor pool) {
  const std::string path = folder.string();
  // The folder is captured by copy, so the probe owns its path while it runs on the pool.
  auto probe = [folder] { return selftest_write_probe(folder); };
  auto ran = co_await compose::blocking_step(pool, probe);
  // There are two layers of result: the outer one tells whether the step ran at all, the inner one
  // what the probe found. Only the inner error is prefixed with the path.
  if (!ran) co_return check_failed(std::move(title), std::move(ran.error()));
  if (!*ran) co_return check_failed(std::move(title), path + ": " + ran->error());
  co_return check_passed(std::move(title), path);
}

SelfTestCheck selftest_tool_check(std::string title,
                                  const std::optional<ferrun_jobs::ToolLookup>& tool) {
  // An empty optional means no lookup has happened, which is skipped; a lookup that found nothing
  // is a failure.
  if (!tool) return check_skipped(std::move(title), "not looked for yet");
  if (!tool->found) return check_failed(std::move(title), std::string(kToolMissing));
  return check_passed(std::move(title),
                      fmt::format("{} ({})", tool->found->path.string(), tool->found->version));
}

SelfTestCheck selftest_firewall_check(
    const std::optional<ferrun_server::diagnostics::FirewallReport>& report) {
  const std::string title = "Windows Firewall lets the headset in";
  if (!report) return check_skipped(title, "not checked yet");
  // A rule that could not be queried says nothing about the firewall, so its error text becomes a
  // skipped row. These tests must come before the values are dereferenced below.
  if (!report->tcp) return check_skipped(title, report->tcp.error());
  if (!report->udp) return check_skipped(title, report->udp.error());
  const std::string missing = "a rule is missing: see Transport";
  if (*report->tcp != RuleStatus::Allowed || *report->udp != RuleStatus::Allowed) {
    return check_failed(title, missing);
  }
  if (report->bonjour && *report->bonjour != RuleStatus::Allowed) {
    return check_failed(title, missing);
  }
  return check_passed(title, "TCP, UDP and Bonjour are allowed");
}

}  // namespace ferrun_gui::selftest
