// The XDG autostart entry.
#include "ferrun_gui/shell/platform/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ferrun_core/fs/real_file_system.hpp"

namespace ferrun_gui::platform {

namespace {

using ferrun_core::IoError;
namespace fs = ferrun_core::fs;

// Inside a quoted argument these four take a backslash; "%" starts a field code, so it is
// doubled. Then the value's string escapes apply to the whole line.
std::string quoted_argument(std::string_view arg) {
  // For example, /opt/a$b becomes "/opt/a\$b" with the quotes included, and 100% becomes "100%%".
  std::string out = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Keeps the value on one line: a raw newline in a path would otherwise end the Exec line and start
// another key. Backslashes added by quoted_argument are doubled here, so \$ is stored as \\$.
std::string string_escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string string_unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    // Stepping over the escaped character keeps pairs together: two backslashes followed by n give
    // one backslash and an n, not a newline.
    const char next = value[++i];
    switch (next) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      // Covers the doubled backslash, and for an unknown escape drops the backslash and keeps the
      // character.
      default:
        out.push_back(next);
    }
  }
  return out;
}

std::expected<std::optional<std::string>, IoError> read_entry(const std::filesystem::path& path) {
  auto fd = fs::open_fd(path, O_RDONLY);
  if (!fd) {
    // No file is a normal answer, an empty optional; other open errors are passed on.
    if (fd.error().os_code() == ENOENT) return std::optional<std::string>();
    return std::unexpected(fd.error());
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
}

// Written next to the entry and renamed over it, so a reader never sees half an entry.
std::expected<void, IoError> write_entry(const std::filesystem::path& path, std::string_view text) {
  if (auto made = fs::RealFileSystem().create_dir_all(path.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  auto temp = path;
  // The same folder keeps the rename within one file system, which rename requires. The process id
  // keeps two running programs from writing to the same temporary file.
  temp += ".tmp-" + std::to_string(::getpid());
  {
    // O_TRUNC clears a leftover from an earlier process with the same id, and O_NOFOLLOW refuses a
    // symbolic link in the file's place.
    auto fd = fs::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = fs::write_all(*fd, fs::as_byte_span(text)); !written) {
      ::unlink(temp.c_str());
      return std::unexpected(written.error());
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may overwrite errno.
    const auto error = IoError::from_errno(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

GuiError failed(std::string_view verb, const std::filesystem::path& path, const IoError& error) {
  return GuiError::autostart("could not " + std::string(verb) +
                             " the start at log-in: " + path.string() + ": " + error.text());
}

}  // namespace

std::expected<std::filesystem::path, GuiError> autostart_entry_path(
    const ferrun_core::settings::EnvLookup& env) {
  std::filesystem::path base;
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME. With HOME=/home/u the
  // entry's folder is /home/u/.config/autostart.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::unexpected(GuiError::autostart(
        "could not find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set"));
  }
  return base / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::expected<std::filesystem::path, GuiError> own_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(GuiError::autostart("could not find the program's own file: " +
                                               IoError::from_errno(ec.value()).text()));
  }
  return path;
}

// Only works out the path; the entry itself is neither read nor created until the registration is
// used.
std::expected<std::shared_ptr<AutostartRegistration>, GuiError> autostart_backend_from_env(
    const ferrun_core::settings::EnvLookup& env) {
  auto entry = autostart_entry_path(env);
  if (!entry) return std::unexpected(entry.error());
  return std::make_shared<XdgAutostart>(std::move(*entry));
}

// The flag stays outside the quotes so that it is an argument of its own: "/opt/my app/run"
// --minimized. The result is not yet escaped for the file; desktop_entry_text does that.
std::string desktop_exec_value(const std::filesystem::path& program, bool start_minimized) {
  std::string exec = quoted_argument(program.string());
  if (start_minimized) exec += " --minimized";
  return exec;
}

std::string desktop_entry_text(std::string_view exec) {
  return "[Desktop Entry]\nType=Application\nName=Quorvel Server\nExec=" + string_escaped(exec) +
         "\nTerminal=false\n";
}

// Returns the first Exec value of the [Desktop Entry] group with the string escapes undone but the
// argument quoting kept, which is the form desktop_exec_value produces. An empty "Exec=" gives an
// empty string, not nullopt.
std::optional<std::string> desktop_entry_exec(std::string_view text) {
  bool in_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // The last line may lack its newline: the rest then becomes empty and the loop ends after this
    // line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Another header, such as an action's group, switches matching off, so its own Exec is not
      // taken for the main one.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || !line.starts_with("Exec")) continue;
    auto rest = line.substr(4);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Rejects longer keys that merely begin with Exec: "ExecFoo=x" leaves "Foo=x" here and is
    // skipped.
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return string_unescaped(rest);
  }
  return std::nullopt;
}

// Empty both when the file is absent and when it has no Exec line; callers cannot tell these
// apart.
std::expected<std::optional<std::string>, GuiError> XdgAutostart::query() {
  auto text = read_entry(entry_);
  if (!text) {
    return std::unexpected(GuiError::autostart("could not read the autostart entry " +
                                               entry_.string() + ": " + text.error().text()));
  }
  if (!text->has_value()) return std::optional<std::string>();
  return desktop_entry_exec(**text);
}

std::expected<bool, GuiError> XdgAutostart::is_registered() {
  auto exec = query();
  if (!exec) return std::unexpected(exec.error());
  // Presence is enough: the command is not compared with this program's path, so an entry for
  // another location also counts.
  return exec->has_value();
}

std::expected<void, GuiError> XdgAutostart::set(const std::filesystem::path& program, bool enabled,
                                                bool start_minimized) {
  // Enabling replaces the whole entry without reading it first, so a changed path or flag takes
  // effect and other keys in the file are lost.
  if (enabled) {
    const auto text = desktop_entry_text(desktop_exec_value(program, start_minimized));
    if (auto written = write_entry(entry_, text); !written) {
      return std::unexpected(failed("register", entry_, written.error()));
    }
    return {};
  }
  auto exec = query();
  if (!exec) return std::unexpected(exec.error());
  // Nothing registered means nothing to do; a file without an Exec line is left in place.
  if (!exec->has_value()) return {};
  // An entry that vanished between the query and this call is already in the wanted state, so
  // ENOENT counts as success.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(failed("remove", entry_, IoError::from_errno(errno)));
  }
  return {};
}

}  // namespace ferrun_gui::platform
