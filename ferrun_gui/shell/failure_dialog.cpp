// The failure dialog on Linux.
#include "ferrun_gui/shell/failure_dialog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "ferrun_core/process/child_process.hpp"

namespace ferrun_gui {

// Tells the user that the window could not open, on standard error or whichever stream is given
// and, where possible, in a zenity box. The caller passes a body such as the one built here to
// show_failure_dialog, which writes it out and then asks for a zenity command. That command exists
// only if a display is set and zenity is found on PATH; without it the written text is all there
// is.
std::string failure_dialog_body(std::string_view window_error) {
  std::string body(kDisplayName);
  body += " could not open its window:\n\n";
  body += window_error;
  body += "\n\nThe window needs OpenGL 2 or later; updating the graphics driver may help.";
  return body;
}

std::optional<std::filesystem::path> find_on_path(const ferrun_core::settings::EnvLookup& env,
                                                  std::string_view name) {
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  // This view points into the string held by path, which stays alive for the whole search.
  std::string_view rest = *path;
  while (true) {
    // For "/usr/bin:/bin" the first colon is at 8, giving "/usr/bin"; in the last entry there is
    // none, and substr takes all that is left.
    const auto colon = rest.find(':');
    const auto folder = rest.substr(0, colon);
    // An empty entry would mean the current folder: never a place to run a program from.
    if (!folder.empty() && folder.front() == '/') {
      const auto candidate = std::filesystem::path(folder) / name;
      struct stat st {};
      // The file type is checked because a folder can pass the X_OK test too. stat follows links,
      // so a link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::vector<std::string>> zenity_dialog_command(
    const ferrun_core::settings::EnvLookup& env, std::string_view body) {
  const auto set = [&env](std::string_view name) {
    const auto value = env(name);
    // A variable that is set but empty counts as not set.
    return value && !value->empty();
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
  const auto zenity = find_on_path(env, "zenity");
  if (!zenity) return std::nullopt;
  // The program comes first and its arguments after it, an order show_failure_dialog relies on.
  // Without --no-markup, zenity would read characters such as < and & in the error text as markup.
  return std::vector<std::string>{zenity->string(), "--error", "--no-markup",
                                  "--title=" + std::string(kDisplayName),
                                  "--text=" + std::string(body)};
}

void show_failure_dialog(const ferrun_core::settings::EnvLookup& env, std::string_view body,
                         std::ostream& err) {
  // Written and flushed before the box is tried, so the text is out whatever happens to the box.
  err << body << '\n' << std::flush;
  auto command = zenity_dialog_command(env, body);
  if (!command) return;
  ferrun_core::process::SpawnRequest request;
  request.program = command->front();
  request.args.assign(command->begin() + 1, command->end());
  request.null_output = true;
  auto child = ferrun_core::process::ChildProcess::spawn(request);
  // No box: the text on standard error is all the user gets.
  if (child) (void)child->wait();
}

}  // namespace ferrun_gui
