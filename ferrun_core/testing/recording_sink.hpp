// RecordingSink: an EventSink that keeps what was emitted, for tests.
#pragma once

#include <mutex>
#include <vector>

#include "ferrun_core/events.hpp"

namespace ferrun_core::testing {

class RecordingSink final : public ferrun_core::EventSink {
 public:
  void emit(ferrun_core::LibraryEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<ferrun_core::LibraryEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ferrun_core::LibraryEvent> events_;
};

}  // namespace ferrun_core::testing
