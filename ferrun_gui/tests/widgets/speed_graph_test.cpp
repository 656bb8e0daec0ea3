// The send-rate history, the graph's axis, point and hover geometry, and bit-rate texts.
#include "ferrun_gui/widgets/speed_graph.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ferrun_gui::panels::speed_graph_test {
namespace {

namespace ip = boost::asio::ip;
using ferrun_transport::ConnectionRow;
using ferrun_transport::ConnectionSnapshot;

// Follows send rates from connection snapshots to the graph: they are summed per address into a
// history, read back as samples, scaled by an axis into points, and found again by the hover
// functions. The client helper builds a snapshot with one row per rate, and samples_of copies out
// one address's samples. Times are plain numbers passed in, so no clock or window is needed.
// Records have to move forward in time, since a sample no newer than the last is dropped.
ConnectionSnapshot client(const char* address, std::vector<double> rates) {
  ConnectionSnapshot c;
  c.ip = ip::make_address(address);
  for (const double r : rates) {
    ConnectionRow row;
    row.send_rate_bps = r;
    c.rows.push_back(row);
  }
  return c;
}

// Copies the samples into a vector so that they compare with a literal list. An address the
// history does not know gives an empty one.
std::vector<SpeedSample> samples_of(const SpeedHistory& h, const char* address) {
  const auto s = speed_history_samples(h, ip::make_address(address));
  return {s.begin(), s.end()};
}

TEST(BitRate, Texts) {
  struct Case {
    double bps;
    const char* text;
  };
  // The unit comes from the unrounded rate: 999.5 rounds to 1000 but stays in bit/s. Negative and
  // NaN rates read as zero, and beyond the Gbit range there is no larger unit, so 1.5e12 becomes
  // 1500.0 Gbit/s.
  const std::vector<Case> cases = {
      {0, "0 bit/s"},
      {-5, "0 bit/s"},
      {std::nan(""), "0 bit/s"},
      {999, "999 bit/s"},
      {999.5, "1000 bit/s"},
      {1000, "1 kbit/s"},
      {2500, "2 kbit/s"},  // ties to even
      {3500, "4 kbit/s"},
      {999'999, "1000 kbit/s"},
      {1'000'000, "1 Mbit/s"},
      {56'789'000, "57 Mbit/s"},
      {999'999'999, "1000 Mbit/s"},
      {1'000'000'000, "1.0 Gbit/s"},
      {2'360'000'000, "2.4 Gbit/s"},
      {1.5e12, "1500.0 Gbit/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bit_rate(c.bps), c.text) << c.bps;
}

TEST(SpeedHistory, AppendsOnlyNewerSamplesAndSumsConnections) {
  SpeedHistory h;
  // Two connections from one address add up to 1500. A device without rows still gets a sample, of
  // 0.
  const std::vector<ConnectionSnapshot> first = {client("10.0.0.2", {1000, 500}),
                                                 client("fe80::1", {})};
  speed_history_record(h, 1000, first);
  // This record repeats the time 1000 and the next goes back to 900; both are dropped, so neither
  // 9999 nor 7777 turns up in the result.
  const std::vector<ConnectionSnapshot> same_time = {client("10.0.0.2", {9999})};
  speed_history_record(h, 1000, same_time);
  const std::vector<ConnectionSnapshot> older = {client("10.0.0.2", {7777})};
  speed_history_record(h, 900, older);
  const std::vector<ConnectionSnapshot> later = {client("10.0.0.2", {250})};
  speed_history_record(h, 1250, later);

  EXPECT_EQ(samples_of(h, "10.0.0.2"), (std::vector<SpeedSample>{{1000, 1500.0}, {1250, 250.0}}));
  EXPECT_EQ(samples_of(h, "fe80::1"), (std::vector<SpeedSample>{{1000, 0.0}}));
  EXPECT_TRUE(samples_of(h, "10.0.0.3").empty());
}

TEST(SpeedHistory, KeepsSixtySecondsAndForgetsSilentDevices) {
  SpeedHistory h;
  const std::vector<ConnectionSnapshot> both = {client("10.0.0.2", {100}),
                                                client("10.0.0.3", {200})};
  const std::vector<ConnectionSnapshot> one = {client("10.0.0.2", {300})};
  speed_history_record(h, 0, both);
  // The second device leaves the list and comes back 30 s later: its old curve goes on.
  speed_history_record(h, 30'000, one);
  speed_history_record(h, 30'500, both);
  EXPECT_EQ(samples_of(h, "10.0.0.3"), (std::vector<SpeedSample>{{0, 200.0}, {30'500, 200.0}}));
  // A sample exactly 60 s old stays; one older goes.
  speed_history_record(h, 60'000, one);
  EXPECT_EQ(samples_of(h, "10.0.0.2").front().t_ms, 0);
  // The sample from 0 is now 60,001 ms old and goes, which leaves the one from 30,000 in front.
  speed_history_record(h, 60'001, one);
  EXPECT_EQ(samples_of(h, "10.0.0.2").front().t_ms, 30'000);
  // More than a minute without samples: the device is gone from the map.
  speed_history_record(h, 90'501, one);
  // Its last sample was at 30,500 and is 60,001 ms old here, so the emptied entry is erased
  // instead of staying in the map.
  EXPECT_EQ(h.devices.count(ip::make_address("10.0.0.3")), 0u);
  // Those from 60,000, 60,001 and 90,501 are left.
  EXPECT_EQ(samples_of(h, "10.0.0.2").size(), 3u);
  EXPECT_EQ(h.devices.size(), 1u);
}

TEST(SpeedAxis, RoundSteps) {
  struct Case {
    double peak;
    double step;
    std::vector<std::string> labels;
  };
  // The steps are 1, 2 or 5 times a power of ten, and the top label lies above the peak: 10 Mbit/s
  // gets an axis up to 15. A peak of 0 still gets steps of 5 Mbit/s, so an idle graph has a usable
  // scale.
  const std::vector<Case> cases = {
      {0, 5e6, {"0 bit/s", "5 Mbit/s", "10 Mbit/s", "15 Mbit/s"}},
      {10e6, 5e6, {"0 bit/s", "5 Mbit/s", "10 Mbit/s", "15 Mbit/s"}},
      {20e6, 10e6, {"0 bit/s", "10 Mbit/s", "20 Mbit/s", "30 Mbit/s"}},
      {80e6, 50e6, {"0 bit/s", "50 Mbit/s", "100 Mbit/s"}},
      {950e6, 500e6, {"0 bit/s", "500 Mbit/s", "1.0 Gbit/s", "1.5 Gbit/s"}},
      // A target just above a power of ten takes the next multiplier (2x).
      {40e6, 20e6, {"0 bit/s", "20 Mbit/s", "40 Mbit/s", "60 Mbit/s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    // The peak is neither first nor last, and the NaN after it must not replace it or spoil the
    // comparison.
    const std::vector<SpeedSample> samples = {{0, c.peak / 2}, {1, c.peak}, {2, std::nan("")}};
    const auto axis = speed_axis(samples);
    EXPECT_DOUBLE_EQ(axis.step, c.step);
    EXPECT_EQ(speed_axis_labels(axis), c.labels);
  }
  // No samples at all give the same axis as a peak of 0: three steps of 5 Mbit/s.
  EXPECT_DOUBLE_EQ(speed_axis({}).axis_max, 15e6);
}

TEST(SpeedGraph, PointsSlideFromTheRightEdge) {
  // The plot is 600 wide for 60 s, so 10 units per second, and 100 high. A rate of 7.5e6 on an
  // axis of 15e6 is half the height: 110 - 50 = 60.
  const PlotRect plot{100, 10, 700, 110};
  const SpeedSample newest{60'000, 7.5e6};
  const auto p = speed_point(newest, 60'000, plot, 15e6);
  EXPECT_DOUBLE_EQ(p.x, 700);
  EXPECT_DOUBLE_EQ(p.y, 60);
  // Half a second of catch-up moves it left by 1/120 of the width.
  EXPECT_DOUBLE_EQ(speed_point(newest, 60'500, plot, 15e6).x, 695);
  // Negative and NaN rates are drawn on the base line at 110 instead of below or outside the plot.
  const auto oldest = speed_point({0, -3}, 60'000, plot, 15e6);
  EXPECT_DOUBLE_EQ(oldest.x, 100);
  EXPECT_DOUBLE_EQ(oldest.y, 110);
  EXPECT_DOUBLE_EQ(speed_point({0, std::nan("")}, 60'000, plot, 15e6).y, 110);

  // Seconds go in and milliseconds come out. In floating point 10.2 - 10.0 is slightly under 0.2,
  // so cutting off the fraction would give 199. The result is held between 0 and 500.
  EXPECT_EQ(speed_catch_up_ms(10.2, 10.0), 200);
  EXPECT_EQ(speed_catch_up_ms(12.0, 10.0), 500);
  EXPECT_EQ(speed_catch_up_ms(9.0, 10.0), 0);
}

TEST(SpeedGraph, HoverPicksNearestAndTheEarlierOnATie) {
  const std::vector<PlotPoint> points = {{100, 0}, {200, 0}, {300, 0}};
  // 150 is equally far from the first two points, so the earlier one wins; 151 is nearer to the
  // second. Positions outside the points take the nearest end.
  EXPECT_EQ(speed_hover_pick(points, 150), 0u);
  EXPECT_EQ(speed_hover_pick(points, 151), 1u);
  EXPECT_EQ(speed_hover_pick(points, 250), 1u);
  EXPECT_EQ(speed_hover_pick(points, 1000), 2u);
  EXPECT_EQ(speed_hover_pick(points, -50), 0u);
  // Without points there is no index to return, so the result is empty.
  EXPECT_FALSE(speed_hover_pick({}, 10));
}

TEST(SpeedGraph, HoverTextAndBox) {
  // Below one second no age is added, and a sample newer than the given time is treated the same
  // way.
  EXPECT_EQ(speed_hover_text({10'000, 56'789'000}, 10'999), "57 Mbit/s");
  EXPECT_EQ(speed_hover_text({10'000, 56'789'000}, 9'000), "57 Mbit/s");
  EXPECT_EQ(speed_hover_text({10'000, 2500}, 11'000), "2 kbit/s  \u00b7  1 s ago");
  EXPECT_EQ(speed_hover_text({0, 0}, 12'600), "0 bit/s  \u00b7  13 s ago");

  // Right of the point while it fits, flipped to its left near the plot's right edge.
  EXPECT_DOUBLE_EQ(speed_hover_box_left(100, 80, 700), 108);
  // 612 + 8 + 80 is exactly 700 and still fits. One unit further would end at 701, so the box
  // flips to 613 - 8 - 80 = 525.
  EXPECT_DOUBLE_EQ(speed_hover_box_left(612, 80, 700), 612 + 8);
  EXPECT_DOUBLE_EQ(speed_hover_box_left(613, 80, 700), 613 - 8 - 80);
}

TEST(SpeedGraph, ColourScaling) {
  // Alpha in the top byte, as the toolkit packs it.
  EXPECT_EQ(speed_scale_colour(0xff3366ccu, 0.38), 0x613366ccu);  // 255 * 0.38 = 96.9
  EXPECT_EQ(speed_scale_colour(0xff3366ccu, 0.02), 0x053366ccu);  // 5.1
  // The factor scales the alpha already there: 128 * 0.25 = 32, which is 0x20. The colour bytes
  // stay as they are.
  EXPECT_EQ(speed_scale_colour(0x803366ccu, 0.25), 0x203366ccu);
  // A factor above 1 is held at full, since 255 * 2 would not fit in the alpha byte.
  EXPECT_EQ(speed_scale_colour(0xff3366ccu, 2.0), 0xff3366ccu);
}

}  // namespace
}  // namespace ferrun_gui::panels::speed_graph_test
