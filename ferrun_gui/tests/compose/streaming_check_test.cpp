/*
 * Checks the test for whether anyone is streaming, which compares each connection's send rate with
 * a threshold. The check is built over a cell that is still empty and answers false until a source
 * of snapshots is filled in; from then on it asks that source afresh on each call.
 */
#include "ferrun_gui/compose/streaming_check.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::compose::streaming_check_test {
namespace {

using ferrun_transport::ConnectionRow;
using ferrun_transport::ConnectionSnapshot;

ConnectionSnapshot device(std::vector<double> rates) {
  ConnectionSnapshot snapshot;
  for (const double rate : rates) {
    ConnectionRow row;
    row.send_rate_bps = rate;
    snapshot.rows.push_back(row);
  }
  return snapshot;
}

TEST(StreamingCheck, RowStreamsAboveOneMegabitPerSecond) {
  // The limit itself does not count: 1'000'000.0 is not streaming, half a bit per second more is.
  const std::vector<std::pair<double, bool>> cases = {{0.0, false},         {999'999.0, false},
                                                      {1'000'000.0, false}, {1'000'000.5, true},
                                                      {1'000'001.0, true},  {50e6, true}};
  for (const auto& [rate, streaming] : cases) {
    SCOPED_TRACE(rate);
    ConnectionRow row;
    row.send_rate_bps = rate;
    EXPECT_EQ(connection_row_is_streaming(row), streaming);
  }
}

TEST(StreamingCheck, FalseUntilFilledThenAsksEveryDevice) {
  auto cell = std::make_shared<StreamingCell>();
  auto check = streaming_check_over(cell);
  EXPECT_FALSE(check());  // before the server runs

  std::vector<ConnectionSnapshot> devices = {device({10.0, 1'000'000.0}), device({})};
  int calls = 0;
  // The source captures `devices` by reference, so later changes to the list reach the check
  // without another fill.
  cell->fill([&] {
    ++calls;
    return devices;
  });
  EXPECT_FALSE(check());
  devices.push_back(device({5.0, 1'000'001.0}));
  EXPECT_TRUE(check());
  // One call for each check since the fill; neither the fill nor the earlier check called the
  // source.
  EXPECT_EQ(calls, 2);

  // The cell is filled once: a later fill is dropped.
  cell->fill([] { return std::vector<ConnectionSnapshot>{device({9e9})}; });
  devices.clear();
  EXPECT_FALSE(check());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace ferrun_gui::compose::streaming_check_test
