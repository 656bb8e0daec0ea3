// What the window shares with the program shell: its pages, and the callback through which
// any thread asks it for a new frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ferrun_gui::app {

enum class Panel { Library, Folders, Connections, Transport, Settings, Diagnostics };

// The badge a page's navigation entry carries.
enum class Attention : std::uint8_t { None, Unsaved, Warning, Error };

// Callable from any thread; asks for a new frame soon and never blocks.
using RepaintFn = std::shared_ptr<const std::function<void()>>;

}  // namespace ferrun_gui::app
