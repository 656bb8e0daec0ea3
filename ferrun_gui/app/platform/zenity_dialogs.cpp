// zenity's file selection as the window's pickers.
#include "ferrun_gui/app/platform/zenity_dialogs.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "ferrun_core/log.hpp"
#include "ferrun_core/process/child_process.hpp"
#include "ferrun_gui/shell/failure_dialog.hpp"

namespace ferrun_gui::platform {

namespace {

// Reads both pipes to their end, keeping standard output: a child writing much to standard
// error must never stall on a full pipe.
std::string drain(int out_fd, int err_fd) {
  std::string out;
  std::array<char, 4096> buffer{};
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  // Counts the pipes that have not ended yet. An ended pipe gets descriptor -1 below, which poll
  // skips, so the loop stops once both have ended.
  int open = 2;
  while (open > 0) {
    // There is no time limit: while the user is choosing, the picker's thread sleeps here.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not only POLLIN: a closed pipe can report POLLHUP alone, and it
      // takes the read that returns 0 to count it as ended.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (i == 0) out.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Only the local entry is cleared. The descriptor itself stays the caller's to close. An
        // interrupted read (EINTR) does not come here and is tried again after the next poll.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> zenity_picker_args(PickerKind kind, std::string_view title) {
  std::vector<std::string> args{"--file-selection", "--title=" + std::string(title)};
  if (kind == PickerKind::Folder) args.emplace_back("--directory");
  return args;
}

std::optional<std::filesystem::path> zenity_picker_result(
    const ferrun_core::process::ExitStatus& status, std::string_view output) {
  if (!status.success()) return std::nullopt;
  // Only line breaks at the end are cut, so spaces that belong to the name stay: "/data/My films
  // \n" gives "/data/My films ".
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.remove_suffix(1);
  }
  if (output.empty()) return std::nullopt;
  return std::filesystem::path(std::string(output));
}

std::optional<std::filesystem::path> ZenityDialogs::pick_folder(std::string_view title) {
  return pick(PickerKind::Folder, title);
}

std::optional<std::filesystem::path> ZenityDialogs::pick_file(std::string_view title) {
  return pick(PickerKind::File, title);
}

void ZenityDialogs::cancel() {
  std::lock_guard lock(mutex_);
  // The flag is not set back, so after a cancel each later picker is sent SIGTERM as soon as its
  // id is recorded in pick.
  cancelled_ = true;
  if (running_ > 0) ::kill(running_, SIGTERM);
}

std::optional<std::filesystem::path> ZenityDialogs::pick(PickerKind kind, std::string_view title) {
  // Looked up for each picker, so a zenity installed while the program runs is found the next
  // time.
  const auto zenity = find_on_path(env_, "zenity");
  if (!zenity) {
    ferrun_core::log::warn(app::kAppLogTarget, "no file picker: zenity was not found");
    return std::nullopt;
  }
  ferrun_core::process::SpawnRequest request;
  request.program = *zenity;
  request.args = zenity_picker_args(kind, title);
  auto child = ferrun_core::process::ChildProcess::spawn(request);
  if (!child) {
    ferrun_core::log::warn(app::kAppLogTarget, "the file picker could not be started",
                           {{"err", child.error().text()}});
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    running_ = child->pid();
    // The spawn runs without the lock, so a cancel may come before the id is stored; it then finds
    // running_ at -1 and signals nothing. Checking the flag in the same locked block that stores
    // the id catches that case.
    if (cancelled_) ::kill(running_, SIGTERM);
  }
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // Reading comes before waiting: a child blocked on a full pipe would not exit, and the wait
  // would not end.
  const std::string output = drain(out.get(), err.get());
  {
    // The id is dropped before the wait below reaps the child. In the other order, cancel could
    // signal an id that the system has already given to another process.
    std::lock_guard lock(mutex_);
    running_ = -1;
  }
  const auto status = child->wait();
  if (!status) return std::nullopt;
  return zenity_picker_result(*status, output);
}

}  // namespace ferrun_gui::platform
