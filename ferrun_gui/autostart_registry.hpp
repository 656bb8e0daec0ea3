// The Windows registration's pure parts: the Run value's key and the "reg.exe" argument
// lists, the reader of the value's data in the query's output, the failure text of a run,
// and the registration steps over a runner of "reg.exe" (the Linux build registers through
// an XDG autostart entry instead, see platform/xdg_autostart).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_gui/shell/autostart.hpp"

namespace ferrun_gui {

inline constexpr std::string_view kRunKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::vector<std::string> reg_query_args();
std::vector<std::string> reg_add_args(std::string_view data);
std::vector<std::string> reg_delete_args();

// The data of the value named kAppIdentifier in the query's output, or none.
std::optional<std::string> reg_query_value_data(std::string_view output);

struct RegExeOutput {
  std::string out;  // decoded as UTF-8, invalid sequences replaced
  std::string err;
  bool success = false;  // exit code 0
};

// "could not " + verb + " the start with Windows: " + the first non-empty of the trimmed
// standard error, the trimmed standard output, "reg.exe failed without a message".
std::string reg_failure_text(std::string_view verb, const RegExeOutput& output);

// Runs "reg.exe" with the arguments; a failure to start is "could not run reg.exe: " and the
// system's text.
using RegExeCall = std::function<std::expected<RegExeOutput, GuiError>(std::vector<std::string>)>;

// The registration over "reg.exe": set adds with "/f" (no query first) or, after a query
// that finds the value, deletes it; a query whose run fails counts as no value.
class RegistryAutostart final : public AutostartRegistration {
 public:
  explicit RegistryAutostart(RegExeCall call) : call_(std::move(call)) {}
  std::expected<std::optional<std::string>, GuiError> query();
  std::expected<bool, GuiError> is_registered() override;
  std::expected<void, GuiError> set(const std::filesystem::path& program, bool enabled,
                                    bool start_minimized) override;

 private:
  RegExeCall call_;
};

}  // namespace ferrun_gui
