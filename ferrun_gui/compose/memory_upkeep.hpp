// The library's event sink with the allocator's upkeep beside it: a change of the library
// (each one a rebuild that frees about what it allocates) is followed, a moment later and
// once for a whole burst, by handing the freed pages back to the system on the pool.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_gui::compose {

// How long after the first change of a burst the pages are given back.
inline constexpr std::chrono::milliseconds kGiveBackDelay{1'000};

// Forwards every event to `inner`; `give_back` runs on the pool at most once per delay,
// and always once after the last library change.
std::shared_ptr<ferrun_core::EventSink> memory_upkeep_sink(
    std::shared_ptr<ferrun_core::EventSink> inner, boost::asio::any_io_executor runtime,
    ferrun_core::sync::BlockingExecutor pool, void (*give_back)(),
    std::chrono::milliseconds delay = kGiveBackDelay);

}  // namespace ferrun_gui::compose
