// The send-rate history, the graph's geometry and the bit-rate text.
#include "ferrun_gui/widgets/speed_graph.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <imgui.h>

namespace ferrun_gui::panels {

// NaN and negative rates read as "0 bit/s". As the unit is chosen before rounding, 999,999 reads
// "1000 kbit/s".
std::string format_bit_rate(double bits_per_second) {
  const double r = std::isnan(bits_per_second) || bits_per_second < 0.0 ? 0.0 : bits_per_second;
  if (r >= 1e9) return fmt::format("{:.1f} Gbit/s", r / 1e9);
  if (r >= 1e6) return fmt::format("{:.0f} Mbit/s", r / 1e6);
  if (r >= 1e3) return fmt::format("{:.0f} kbit/s", r / 1e3);
  return fmt::format("{:.0f} bit/s", r);
}

void speed_history_record(SpeedHistory& history, std::int64_t now_ms,
                          std::span<const ferrun_transport::ConnectionSnapshot> clients) {
  for (const auto& client : clients) {
    auto& samples = history.devices[client.ip];
    // Keeps each run strictly ascending, which the trimming below relies on. A repeated snapshot
    // time, a clock that stepped back or a second entry with the same address adds nothing.
    if (!samples.empty() && samples.back().t_ms >= now_ms) continue;
    // A device's rate is the sum over its rows.
    double rate = 0.0;
    for (const auto& row : client.rows) rate += row.send_rate_bps;
    samples.push_back({now_ms, rate});
  }
  // Saturating: a clock near the bottom of its range must not wrap the cut to the top.
  const std::int64_t cut = now_ms < std::numeric_limits<std::int64_t>::min() + kSpeedWindowMs
                               ? std::numeric_limits<std::int64_t>::min()
                               : now_ms - kSpeedWindowMs;
  // Runs over every device, including those not in clients. A sample exactly at the cut stays, and
  // a device whose run becomes empty is removed, so stored runs are never empty.
  for (auto it = history.devices.begin(); it != history.devices.end();) {
    auto& samples = it->second;
    const auto keep = std::find_if(samples.begin(), samples.end(),
                                   [cut](const SpeedSample& s) { return s.t_ms >= cut; });
    samples.erase(samples.begin(), keep);
    it = samples.empty() ? history.devices.erase(it) : std::next(it);
  }
}

// The span views the history's own vector, so it must not be used after a later
// speed_history_record changes that run. An unknown address gives an empty span.
std::span<const SpeedSample> speed_history_samples(const SpeedHistory& history,
                                                   const boost::asio::ip::address& address) {
  const auto it = history.devices.find(address);
  if (it == history.devices.end()) return {};
  return it->second;
}

SpeedAxis speed_axis(std::span<const SpeedSample> samples) {
  double vmax = 0.0;
  for (const auto& s : samples) {
    if (!std::isnan(s.bits_per_second)) vmax = std::max(vmax, s.bits_per_second);
  }
  // The floor keeps an idle graph from magnifying tiny rates and keeps the logarithm's argument
  // above zero. The extra tenth leaves room over the peak.
  const double top = std::max(vmax, kSpeedAxisFloorBps) * 1.1;
  const double target = top / 4.0;
  const double mag = std::pow(10.0, std::floor(std::log10(target)));
  // Picks the smallest of 1, 2, 5 or 10 times a power of ten that is at least a quarter of the
  // top. Idle: top 11 Mbit/s, target 2.75, step 5, axis_max 15, three lines above zero.
  double step = 10.0 * mag;
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * mag >= target) {
      step = m * mag;
      break;
    }
  }
  SpeedAxis axis;
  axis.step = step;
  axis.axis_max = std::ceil(top / step) * step;
  const double n = std::round(axis.axis_max / step);
  constexpr double kMaxLines = std::numeric_limits<std::uint32_t>::max();
  // An infinite rate makes n NaN, which gives 0 lines. The upper limit keeps the cast in range.
  axis.lines = std::isnan(n) || n <= 0.0 ? 0
               : n >= kMaxLines          ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(n);
  return axis;
}

// Returns lines + 1 texts, the first for zero, and label i stands for i * step, as speed_graph
// assumes when it places them. The counter is 64 bits wide so that the loop ends even at the
// largest line count.
std::vector<std::string> speed_axis_labels(const SpeedAxis& axis) {
  std::vector<std::string> labels;
  labels.reserve(static_cast<std::size_t>(axis.lines) + 1);
  for (std::uint64_t i = 0; i <= axis.lines; ++i) {
    labels.push_back(format_bit_rate(static_cast<double>(i) * axis.step));
  }
  return labels;
}

PlotPoint speed_point(const SpeedSample& sample, double now_ms, const PlotRect& plot,
                      double axis_max) {
  // NaN and negative rates sit on the baseline.
  const double v = std::isnan(sample.bits_per_second) ? 0.0 : std::max(sample.bits_per_second, 0.0);
  const double age = now_ms - static_cast<double>(sample.t_ms);
  // Screen y grows downward, so values are subtracted from the bottom. In a plot 600 wide, a
  // sample 15 s old lies 150 left of the right edge, and one 60 s old on the left edge.
  return {plot.right - age / static_cast<double>(kSpeedWindowMs) * plot.width(),
          plot.bottom - v / axis_max * plot.height()};
}

std::int64_t speed_catch_up_ms(double input_now_s, double first_drawn_s) {
  // Rounded: seconds as doubles rarely give whole milliseconds (0.2 s is 199.99... ms).
  const double ms = std::round((input_now_s - first_drawn_s) * 1000.0);
  // Written as a negation so that NaN also gives 0. The cap is tested before the cast, so a long
  // pause cannot overflow it.
  if (!(ms > 0.0)) return 0;
  return ms >= static_cast<double>(kSpeedCatchUpMs) ? kSpeedCatchUpMs
                                                    : static_cast<std::int64_t>(ms);
}

// A linear scan whose strict comparison keeps the earlier point on a tie. The result is empty only
// when there are no points.
std::optional<std::size_t> speed_hover_pick(std::span<const PlotPoint> points, double pointer_x) {
  std::optional<std::size_t> best;
  double best_distance = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double d = std::abs(points[i].x - pointer_x);
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::string speed_hover_text(const SpeedSample& sample, double now_ms) {
  // A sample ahead of now_ms counts as age 0.
  const double age = std::max(0.0, (now_ms - static_cast<double>(sample.t_ms)) / 1000.0);
  auto text = format_bit_rate(sample.bits_per_second);
  if (age < 1.0) return text;
  return fmt::format("{}  \u00b7  {:.0f} s ago", text, age);
}

double speed_hover_box_left(double point_x, double box_width, double plot_right) {
  // With the point at 500, a box 100 wide and the plot ending at 600, 608 would pass the edge, so
  // the box starts at 392.
  if (point_x + 8.0 + box_width > plot_right) return point_x - 8.0 - box_width;
  return point_x + 8.0;
}

std::uint32_t speed_scale_colour(std::uint32_t rgba, double f) {
  // The toolkit blends straight alpha: a premultiplied colour times f keeps its hue and
  // takes f of its opacity, so only the alpha byte (the top one) changes.
  const double a = static_cast<double>(rgba >> 24) * f + 0.5;
  // Adding a half before the cut rounds to nearest: opaque 255 at 0.38 gives 97. The clamp keeps a
  // factor above 1 from spilling out of the byte.
  const auto alpha = static_cast<std::uint32_t>(std::clamp(a, 0.0, 255.0));
  return (rgba & 0x00ffffffu) | (alpha << 24);
}

}  // namespace ferrun_gui::panels

// ---- drawing ----

namespace ferrun_gui::panels {
namespace {

constexpr float kSmallText = 12.0f;

// Measures with the font and size that small_text draws with, without wrapping. The two must
// change together, or the labels lose their alignment.
ImVec2 small_text_size(const std::string& text) {
  return ImGui::GetFont()->CalcTextSizeA(kSmallText, FLT_MAX, 0.0f, text.c_str(),
                                         text.c_str() + text.size());
}

void small_text(ImDrawList* draw, ImVec2 at, std::uint32_t colour, const std::string& text) {
  draw->AddText(ImGui::GetFont(), kSmallText, at, colour, text.c_str(), text.c_str() + text.size());
}

// The catch-up pair lives in the window's state storage, split into 32-bit halves.
std::int64_t stored_i64(ImGuiStorage& storage, const char* name) {
  // Each half passes through an unsigned type, since a negative int would otherwise extend its
  // sign over the high half. The keys depend on the current ID stack, so reads and writes need the
  // same pushed IDs.
  const auto lo =
      static_cast<std::uint32_t>(storage.GetInt(ImGui::GetID((std::string(name) + "-lo").c_str())));
  const auto hi =
      static_cast<std::uint32_t>(storage.GetInt(ImGui::GetID((std::string(name) + "-hi").c_str())));
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(hi) << 32) | lo);
}

// Writes the halves under the same "-lo" and "-hi" keys that stored_i64 reads.
void store_i64(ImGuiStorage& storage, const char* name, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  storage.SetInt(ImGui::GetID((std::string(name) + "-lo").c_str()),
                 static_cast<int>(static_cast<std::uint32_t>(v)));
  storage.SetInt(ImGui::GetID((std::string(name) + "-hi").c_str()),
                 static_cast<int>(static_cast<std::uint32_t>(v >> 32)));
}

}  // namespace

bool speed_graph(const SpeedHistory& history, const boost::asio::ip::address& address,
                 const SpeedGraphColours& colours) {
  const auto samples = speed_history_samples(history, address);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // Reserves the graph's area in the layout. The hover test must follow directly, as it asks about
  // the last item.
  ImGui::Dummy(ImVec2(width, kSpeedGraphHeight));
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 r_min = origin;
  const ImVec2 r_max(origin.x + width, origin.y + kSpeedGraphHeight);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(r_min, r_max, colours.background, 6.0f);

  // Everything below needs at least one sample: it reads the newest one and reserves vertices for
  // n points.
  if (samples.empty()) {
    const std::string text = "Nothing sent yet";
    const auto size = small_text_size(text);
    small_text(draw,
               ImVec2(std::floor(r_min.x + (width - size.x) / 2),
                      std::floor(r_min.y + (kSpeedGraphHeight - size.y) / 2)),
               colours.label, text);
    return false;
  }

  const auto axis = speed_axis(samples);
  const auto labels = speed_axis_labels(axis);
  float widest = 0.0f;
  for (const auto& l : labels) widest = std::max(widest, small_text_size(l).x);

  // The left margin grows with the widest value label, so the labels fit between the card's edge
  // and the plot. The bottom margin holds the time labels.
  const PlotRect plot{r_min.x + 12.0 + widest + 8.0, r_min.y + 12.0, r_max.x - 14.0,
                      r_max.y - 24.0};
  const auto fx = [](double v) { return static_cast<float>(v); };
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double v = static_cast<double>(i) * axis.step;
    const double y = plot.bottom - v / axis.axis_max * plot.height();
    draw->AddLine(ImVec2(fx(plot.left), fx(y)), ImVec2(fx(plot.right), fx(y)), colours.grid, 1.0f);
    const auto size = small_text_size(labels[i]);
    small_text(draw, ImVec2(fx(plot.left - 8.0 - size.x), fx(y - size.y / 2.0)), colours.label,
               labels[i]);
  }

  const float label_bottom = r_max.y - 6.0f;
  // These texts are fixed and hold only while kSpeedWindowMs is one minute.
  const std::string left = "1 min ago", middle = "30 s ago", right = "now";
  small_text(draw, ImVec2(fx(plot.left), label_bottom - small_text_size(left).y), colours.label,
             left);
  const auto mid_size = small_text_size(middle);
  small_text(
      draw,
      ImVec2(fx((plot.left + plot.right) / 2.0 - mid_size.x / 2.0), label_bottom - mid_size.y),
      colours.label, middle);
  const auto right_size = small_text_size(right);
  small_text(draw, ImVec2(fx(plot.right - right_size.x), label_bottom - right_size.y),
             colours.label, right);

  // The curve slides left between snapshots, for at most half a second after each.
  ImGui::PushID("speed-graph");
  // The address in the ID gives each device its own catch-up state within one window.
  ImGui::PushID(address.to_string().c_str());
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  const std::int64_t newest = samples.back().t_ms;
  const double input_now = ImGui::GetTime();
  const auto input_now_us = static_cast<std::int64_t>(input_now * 1e6);
  // A new newest sample restarts the slide. The "set" flag marks the first use, when a newest time
  // of 0 would equal the storage's default and look already known.
  if (stored_i64(storage, "newest") != newest || storage.GetInt(ImGui::GetID("set"), 0) == 0) {
    store_i64(storage, "newest", newest);
    store_i64(storage, "drawn", input_now_us);
    storage.SetInt(ImGui::GetID("set"), 1);
  }
  const double first_drawn = static_cast<double>(stored_i64(storage, "drawn")) / 1e6;
  ImGui::PopID();
  ImGui::PopID();
  const std::int64_t elapsed = speed_catch_up_ms(input_now, first_drawn);
  // The right edge follows the newest sample's time plus the slide, not the wall clock. Without
  // new snapshots the curve therefore stops after 500 ms, 5 pixels in a plot 600 wide.
  const double now_ms = static_cast<double>(newest) + static_cast<double>(elapsed);

  std::vector<PlotPoint> points;
  points.reserve(samples.size());
  for (const auto& s : samples) points.push_back(speed_point(s, now_ms, plot, axis.axis_max));

  // The extra 6 above and below equals the end dot's radius, so a dot on the baseline or the top
  // line is not cut there. Points that slide past the left edge are clipped.
  draw->PushClipRect(ImVec2(fx(plot.left), fx(plot.top - 6.0)),
                     ImVec2(fx(plot.right), fx(plot.bottom + 6.0)), true);
  const std::uint32_t near = speed_scale_colour(colours.line, 0.38);
  const std::uint32_t far = speed_scale_colour(colours.line, 0.02);
  const auto n = static_cast<int>(points.size());
  // The counts must match what the loops write: two vertices per point and two triangles per gap.
  // A single sample gives two vertices and no index.
  draw->PrimReserve(6 * (n - 1), 2 * n);
  // Read after the reservation, which may start a new vertex range and reset this index.
  const auto base = static_cast<ImDrawIdx>(draw->_VtxCurrentIdx);
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  for (const auto& p : points) {
    // One vertex on the curve and one on the baseline; blending between their colours makes the
    // fill fade downward.
    draw->PrimWriteVtx(ImVec2(fx(p.x), fx(p.y)), uv, near);
    draw->PrimWriteVtx(ImVec2(fx(p.x), fx(plot.bottom)), uv, far);
  }
  for (int i = 1; i < n; ++i) {
    // k is the current point's curve vertex, k + 1 its baseline one, and k - 2 and k - 1 are the
    // previous point's pair. With base 0 and two points the triangles are 0,1,2 and 1,2,3.
    const auto k = static_cast<ImDrawIdx>(base + 2 * i);
    draw->PrimWriteIdx(static_cast<ImDrawIdx>(k - 2));
    draw->PrimWriteIdx(static_cast<ImDrawIdx>(k - 1));
    draw->PrimWriteIdx(k);
    draw->PrimWriteIdx(static_cast<ImDrawIdx>(k - 1));
    draw->PrimWriteIdx(k);
    draw->PrimWriteIdx(static_cast<ImDrawIdx>(k + 1));
  }
  // A lone sample has no line and shows only as the dot below.
  if (n >= 2) {
    std::vector<ImVec2> line;
    line.reserve(points.size());
    for (const auto& p : points) line.emplace_back(fx(p.x), fx(p.y));
    draw->AddPolyline(line.data(), n, colours.line, ImDrawFlags_None, 2.0f);
  }
  const ImVec2 last(fx(points.back().x), fx(points.back().y));
  draw->AddCircleFilled(last, 6.0f, speed_scale_colour(colours.line, 0.25));
  draw->AddCircleFilled(last, 3.5f, colours.line);
  draw->PopClipRect();

  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // The item covers the margins too, so the pointer must also lie inside the plot.
  if (hovered && mouse.x >= plot.left && mouse.x <= plot.right && mouse.y >= plot.top &&
      mouse.y <= plot.bottom) {
    // There is at least one point here, so the pick holds a value. Points and samples share their
    // order, so the index serves both.
    const auto pick = *speed_hover_pick(points, mouse.x);
    const ImVec2 at(fx(points[pick].x), fx(points[pick].y));
    draw->AddLine(ImVec2(at.x, fx(plot.top)), ImVec2(at.x, fx(plot.bottom)), colours.label, 1.0f);
    draw->AddCircleFilled(at, 4.0f, colours.line);
    const auto text = speed_hover_text(samples[pick], now_ms);
    const auto size = small_text_size(text);
    // Six of padding on each side, matching the text's offset in the box.
    const double box_w = size.x + 12.0;
    const double box_left = speed_hover_box_left(at.x, box_w, plot.right);
    const ImVec2 box_min(fx(box_left), fx(plot.top));
    const ImVec2 box_max(fx(box_left + box_w), fx(plot.top + size.y + 6.0));
    draw->AddRectFilled(box_min, box_max, colours.box, 4.0f);
    draw->AddRect(box_min, box_max, colours.box_border, 4.0f, ImDrawFlags_None, 1.0f);
    small_text(draw, ImVec2(box_min.x + 6.0f, box_min.y + 3.0f), colours.box_text, text);
  }

  // A curve with no positive rate is flat and its slide barely shows, so it asks for no further
  // frames.
  bool moving = false;
  for (const auto& s : samples) moving = moving || s.bits_per_second > 0.0;
  return elapsed < kSpeedCatchUpMs && moving;
}

}  // namespace ferrun_gui::panels
