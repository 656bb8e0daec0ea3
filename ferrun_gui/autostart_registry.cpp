// The Windows registration's argument lists, query reader and steps.
#include "ferrun_gui/autostart_registry.hpp"

#include "ferrun_core/utf8.hpp"

namespace ferrun_gui {

namespace {

namespace utf8 = ferrun_core::utf8;

// The byte length of the white-space character at `pos`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto d = utf8::decode(text, pos);
  // Bytes that are not valid UTF-8 count as text, not as white space.
  return d.valid && utf8::is_white_space(d.cp) ? d.len : 0;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (const auto n = white_space_at(text, pos)) pos += n;
  return pos;
}

// Reads one line made of name, type and data, parted by white space. With kAppIdentifier as the
// name, "  name    REG_SZ    C:\a b.exe" gives "C:\a b.exe"; a line of another shape gives none.
std::optional<std::string> value_data_of_line(std::string_view line) {
  line = line.substr(skip_white_space(line, 0));
  if (!line.starts_with(kAppIdentifier)) return std::nullopt;
  std::size_t pos = kAppIdentifier.size();
  const auto gap = white_space_at(line, pos);
  // White space must follow the name directly, or a longer value name that merely begins with
  // kAppIdentifier would match.
  if (gap == 0) return std::nullopt;
  pos = skip_white_space(line, pos + gap);
  const std::size_t type_start = pos;
  while (pos < line.size() && white_space_at(line, pos) == 0) pos += utf8::decode(line, pos).len;
  const auto type = line.substr(type_start, pos - type_start);
  // A type that ends the line is refused, since no separator follows it. With a separator but
  // nothing after it, the data is an empty string, which is_registered still counts as registered.
  if (pos >= line.size() || type.size() < 4 || !type.starts_with("REG_")) return std::nullopt;
  pos += white_space_at(line, pos);
  // Trimming takes the rest of the gap before the data and any white space after it; spaces inside
  // the data stay.
  return std::string(utf8::trim_white_space(line.substr(pos)));
}

}  // namespace

std::vector<std::string> reg_query_args() {
  return {"query", std::string(kRunKey), "/v", std::string(kAppIdentifier)};
}

std::vector<std::string> reg_add_args(std::string_view data) {
  // "/f" overwrites an existing value without asking; without it reg.exe would prompt for an
  // answer.
  return {"add", std::string(kRunKey), "/v", std::string(kAppIdentifier), "/t", "REG_SZ",
          "/d",  std::string(data),    "/f"};
}

std::vector<std::string> reg_delete_args() {
  return {"delete", std::string(kRunKey), "/v", std::string(kAppIdentifier), "/f"};
}

std::optional<std::string> reg_query_value_data(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    auto line = output.substr(0, end);
    // The rest is cut off before the line is examined, so each pass shortens the output and the
    // loop ends. A last line without a line feed is still read.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto data = value_data_of_line(line)) return data;
  }
  return std::nullopt;
}

std::string reg_failure_text(std::string_view verb, const RegExeOutput& output) {
  auto detail = utf8::trim_white_space(output.err);
  if (detail.empty()) detail = utf8::trim_white_space(output.out);
  if (detail.empty()) detail = "reg.exe failed without a message";
  return "could not " + std::string(verb) + " the start with Windows: " + std::string(detail);
}

std::expected<std::optional<std::string>, GuiError> RegistryAutostart::query() {
  auto run = call_(reg_query_args());
  if (!run) return std::unexpected(run.error());
  // reg.exe ends with a failure when the value does not exist; any failure counts so.
  if (!run->success) return std::optional<std::string>();
  // A successful run whose output has no matching line also counts as no value.
  return reg_query_value_data(run->out);
}

std::expected<bool, GuiError> RegistryAutostart::is_registered() {
  auto data = query();
  if (!data) return std::unexpected(data.error());
  return data->has_value();
}

std::expected<void, GuiError> RegistryAutostart::set(const std::filesystem::path& program,
                                                     bool enabled, bool start_minimized) {
  std::vector<std::string> args;
  std::string_view verb;
  if (enabled) {
    // Adding needs no query, because it replaces whatever is there, including an older program
    // path or start option.
    args = reg_add_args(run_value_data(program, start_minimized));
    verb = "register";
  } else {
    auto data = query();
    if (!data) return std::unexpected(data.error());
    // Removing a value that is not there counts as done. Deleting it anyway would make reg.exe
    // fail and show the user an error for a state already reached.
    if (!data->has_value()) return {};
    args = reg_delete_args();
    verb = "remove";
  }
  auto run = call_(std::move(args));
  if (!run) return std::unexpected(run.error());
  // A run that started but failed gets its text from the verb and reg.exe's own output; a run that
  // could not start was passed on unchanged just above.
  if (!run->success) return std::unexpected(GuiError::autostart(reg_failure_text(verb, *run)));
  return {};
}

}  // namespace ferrun_gui
