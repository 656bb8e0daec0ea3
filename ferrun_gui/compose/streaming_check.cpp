// The streaming check's cell.
#include "ferrun_gui/compose/streaming_check.hpp"

namespace ferrun_gui::compose {

bool connection_row_is_streaming(const ferrun_transport::ConnectionRow& row) {
  // Strictly above: a row at exactly 1,000,000 bits per second does not count.
  return row.send_rate_bps > kStreamingRateBps;
}

void StreamingCell::fill(ConnectionSnapshots source) {
  std::call_once(once_, [&] {
    source_ = std::move(source);
    // Set after the source is written; the release here pairs with the acquire in is_streaming, so
    // a reader that sees true also sees the complete source.
    filled_.store(true, std::memory_order_release);
  });
}

bool StreamingCell::is_streaming() const {
  // An empty function counts as not streaming.
  if (!filled_.load(std::memory_order_acquire) || !source_) return false;
  for (const auto& device : source_()) {
    for (const auto& row : device.rows) {
      if (connection_row_is_streaming(row)) return true;
    }
  }
  return false;
}

ferrun_jobs::StreamingCheck streaming_check_over(std::shared_ptr<const StreamingCell> cell) {
  // The callable shares ownership of the cell, so it may be made before the cell is filled.
  return [cell = std::move(cell)] { return cell->is_streaming(); };
}

}  // namespace ferrun_gui::compose
