// The send rate of each client device over the last minute: the history that the snapshot
// merge feeds, the pure geometry of its graph (value axis, points, hover pick and readout)
// and the graph as drawn in a client card, plus the text form of a bit rate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ferrun_transport/registry.hpp"

namespace ferrun_gui::panels {

inline constexpr std::int64_t kSpeedWindowMs = 60'000;
inline constexpr float kSpeedGraphHeight = 132.0f;
inline constexpr double kSpeedAxisFloorBps = 10'000'000.0;
inline constexpr std::int64_t kSpeedCatchUpMs = 500;

// "999 bit/s", "57 Mbit/s", "2.4 Gbit/s": decimal units, the unit chosen before rounding.
std::string format_bit_rate(double bits_per_second);

struct SpeedSample {
  std::int64_t t_ms = 0;
  double bits_per_second = 0.0;
  bool operator==(const SpeedSample&) const = default;
};

// Per device address, its samples in ascending time; never an empty run. A vector keeps
// each device's samples contiguous, so a reader gets them as one span; trimming the front
// costs a move of at most a few hundred samples.
struct SpeedHistory {
  std::map<boost::asio::ip::address, std::vector<SpeedSample>> devices;
};

// Adds one snapshot's samples (at most one per device and time) and drops samples older
// than the window; devices that left the list keep theirs until they age out.
void speed_history_record(SpeedHistory& history, std::int64_t now_ms,
                          std::span<const ferrun_transport::ConnectionSnapshot> clients);

std::span<const SpeedSample> speed_history_samples(const SpeedHistory& history,
                                                   const boost::asio::ip::address& address);

// The value axis: lines at i * step for i = 0..lines, the top line at axis_max.
struct SpeedAxis {
  double step = 0.0;
  double axis_max = 0.0;
  std::uint32_t lines = 0;
};

SpeedAxis speed_axis(std::span<const SpeedSample> samples);
std::vector<std::string> speed_axis_labels(const SpeedAxis& axis);

struct PlotRect {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
};

struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
};

// A sample's place in the plot when the right edge stands for now_ms.
PlotPoint speed_point(const SpeedSample& sample, double now_ms, const PlotRect& plot,
                      double axis_max);

// How far the curve has slid since its newest sample was first drawn, 0..500 ms.
std::int64_t speed_catch_up_ms(double input_now_s, double first_drawn_s);

// The sample nearest to the pointer along x; on equal distance the earlier one.
std::optional<std::size_t> speed_hover_pick(std::span<const PlotPoint> points, double pointer_x);

// "57 Mbit/s", or with its age once it is a second old: "57 Mbit/s  ·  12 s ago".
std::string speed_hover_text(const SpeedSample& sample, double now_ms);

// The hover box's left edge: right of the point, or left of it when it would pass the plot.
double speed_hover_box_left(double point_x, double box_width, double plot_right);

// A colour (straight RGBA, as the toolkit packs it) scaled like a premultiplied one: the
// same hue at f of its opacity, rounded to the nearest step.
std::uint32_t speed_scale_colour(std::uint32_t rgba, double f);

struct SpeedGraphColours {
  std::uint32_t line = 0;
  std::uint32_t grid = 0;
  std::uint32_t label = 0;
  std::uint32_t background = 0;
  std::uint32_t box = 0;
  std::uint32_t box_border = 0;
  std::uint32_t box_text = 0;
};

// Draws one device's graph at the cursor, the full available width and 132 high. Returns
// whether the curve is still catching up, so that the caller asks for another frame soon.
bool speed_graph(const SpeedHistory& history, const boost::asio::ip::address& address,
                 const SpeedGraphColours& colours);

}  // namespace ferrun_gui::panels
