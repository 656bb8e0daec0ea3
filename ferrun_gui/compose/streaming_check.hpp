// The streaming check handed to the job system: whether some headset is receiving media
// fast enough to count as playing. It answers false until the server runs; from then on
// it asks the connection registry for every connection's send rate.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ferrun_jobs/streaming.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_gui::compose {

// Above this rate, in bits per second, a connection counts as streaming.
inline constexpr double kStreamingRateBps = 1'000'000.0;

bool connection_row_is_streaming(const ferrun_transport::ConnectionRow& row);

using ConnectionSnapshots = std::function<std::vector<ferrun_transport::ConnectionSnapshot>()>;

// A one-time cell: empty at first, filled once when the server runs; later fills are
// dropped. Read from any thread without a lock once filled.
class StreamingCell {
 public:
  void fill(ConnectionSnapshots source);
  bool is_streaming() const;

 private:
  std::once_flag once_;
  std::atomic<bool> filled_{false};
  ConnectionSnapshots source_;  // written once, before filled_ is set
};

// The job system's callable over a shared cell.
ferrun_jobs::StreamingCheck streaming_check_over(std::shared_ptr<const StreamingCell> cell);

}  // namespace ferrun_gui::compose
