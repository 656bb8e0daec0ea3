// Test doubles for the window: a HostLink that hands out the snapshot a test puts in it
// and records everything the window tells it, pickers that answer from a list, and a
// window system that records the viewport commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/host/link.hpp"

namespace ferrun_gui::testing {

// A snapshot of a running server with the default settings, an empty library of
// revision 1 and `now_ms` 1,700,000,000,000.
inline HostSnapshot running_snapshot() {
  HostSnapshot s;
  s.server = compose::server_status_empty(ferrun_core::ServerStatus::Running{});
  s.library = ferrun_core::library::library_snapshot_empty(1, 1'700'000'000'000);
  s.settings = std::make_shared<const ferrun_core::settings::Settings>();
  s.log_tail = std::make_shared<const std::vector<std::string>>();
  s.taken_ms = 1'700'000'000'000;
  s.firewall_fix_available = true;
  return s;
}

class FakeHostLink final : public HostLink {
 public:
  explicit FakeHostLink(HostSnapshot first = running_snapshot()) : next(std::move(first)) {}

  HostSnapshot snapshot() override {
    ++snapshots;
    return next;
  }
  void send(HostAction action) override { sent.push_back(std::move(action)); }
  void set_window_visible(bool visible) override { visibility.push_back(visible); }
  std::optional<SessionHandler> session_handler() override { return std::nullopt; }

  // What snapshot() returns, copied each time.
  HostSnapshot next;
  int snapshots = 0;
  std::vector<HostAction> sent;
  std::vector<bool> visibility;
};

class FakeDialogs final : public app::NativeDialogs {
 public:
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
    return answer("folder", title);
  }
  std::optional<std::filesystem::path> pick_file(std::string_view title) override {
    return answer("file", title);
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

  // With `hold`, a picker stays open until release() (or cancel()), as a user would keep it.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Whether a held picker is open now.
  bool open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // The answers in order; cancelled once they run out. Set them before a picker opens.
  std::deque<std::optional<std::filesystem::path>> answers;
  // "folder: <title>" or "file: <title>" for each picker shown; read once it has closed.
  std::vector<std::string> shown;

 private:
  std::optional<std::filesystem::path> answer(std::string_view kind, std::string_view title) {
    std::unique_lock lock(mutex_);
    shown.push_back(std::string(kind) + ": " + std::string(title));
    open_ = true;
    changed_.wait(lock, [&] { return !held_ || cancelled_; });
    open_ = false;
    if (cancelled_ || answers.empty()) return std::nullopt;
    auto out = std::move(answers.front());
    answers.pop_front();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
  bool cancelled_ = false;
};

class FakeWindowSystem final : public app::WindowSystem {
 public:
  void show_and_focus() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void close() override {
    calls.push_back("close");
    closing = true;
  }
  bool close_requested() override { return closing; }
  void cancel_close() override {
    calls.push_back("cancel close");
    closing = false;
  }
  void request_frame_within(std::chrono::milliseconds delay) override {
    frame_requests.push_back(delay);
  }
  void set_theme_preference(ferrun_core::settings::ThemePreference preference) override {
    themes.push_back(preference);
  }
  bool dark_mode() const override { return dark; }
  void copy_text(std::string text) override { copied.push_back(std::move(text)); }

  // The user asked to close (or close() was called) since the last frame.
  bool closing = false;
  bool dark = false;
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> frame_requests;
  std::vector<ferrun_core::settings::ThemePreference> themes;
  std::vector<std::string> copied;
};

}  // namespace ferrun_gui::testing
