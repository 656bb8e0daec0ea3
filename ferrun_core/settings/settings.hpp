// The settings tree: the schema number, the library folders and eight sections, with
// their defaults, JSON forms (written whole, read one section or folder at a time from a
// tree value), equality, copy and debug text. A Settings value is never changed in place:
// a change builds a new value, shared as an immutable snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/json/codec.hpp"

namespace ferrun_core::settings {

// Defines the settings value, its defaults and the tables that give each member its JSON key. The
// member initializers are the single source of defaults: a missing settings file yields a default
// Settings, and the repair in the store copies single members from one. The RecordInfo tables
// serve both the JSON codec and the debug text, while equality, change detection and repair name
// members by hand. A new member therefore needs its table entry here and a look at those three
// places.
enum class WatchMode : std::uint8_t { Auto, PollingOnly };
// The enumerators of these types and the names in their EnumInfo are linked by position alone, so
// both must change together.
enum class RemuxMode : std::uint8_t { Automatic, Off };
enum class Congestion : std::uint8_t { Bbr, Cubic };
enum class ThemePreference : std::uint8_t { System, Light, Dark };

// One entry of the folder list. The load reads each entry by itself, so one that cannot be read is
// skipped with a notice and the others stay.
struct LibraryFolder {
  std::filesystem::path path;
  bool enabled = false;
  bool operator==(const LibraryFolder&) const = default;  // exact; see settings_equal
};

// A change in this section can raise three different flags in diff_settings: the first two members
// concern the library view, settle_seconds the planning, and the watch and scan members the
// folders.
struct LibrarySettings {
  bool strip_site_prefix = true;
  std::uint32_t hide_short_clips_under_sec = 150;
  std::uint32_t settle_seconds = 10;
  WatchMode watch_mode = WatchMode::Auto;
  std::uint32_t poll_interval_seconds = 30;
  std::uint32_t full_rescan_minutes = 60;
  bool operator==(const LibrarySettings&) const = default;
};

// The port served on when the settings name none.
inline constexpr std::uint16_t kDefaultPort = 47800;

// The listeners and the announcement both depend on this section. Changing port or enable_quic
// asks for both to be redone, while device_name and advertise_bonjour touch only the announcement.
struct NetworkSettings {
  std::uint16_t port = kDefaultPort;
  bool accept_only_local_clients = true;
  bool enable_quic = true;
  bool advertise_bonjour = true;
  // Empty means that the settings give no name. The repair returns to that state when the name is
  // refused.
  std::optional<std::string> device_name;
  bool operator==(const NetworkSettings&) const = default;
};

// udp_buffer_mib and tcp_send_buffer_kib ask for the listeners to be bound again. A change to
// other members alone sets quic_params_changed, and so would a new member, because the section is
// compared whole.
struct TransportSettings {
  Congestion congestion = Congestion::Bbr;
  std::uint32_t initial_rtt_ms = 10;
  // Repaired together with connection_window_mib: when that key fails twice in a row, this member
  // goes back to 8 as well.
  std::uint32_t stream_window_mib = 8;
  std::uint32_t connection_window_mib = 32;
  std::uint32_t max_bidi_streams = 64;
  std::uint16_t initial_mtu = 1200;
  std::uint32_t keep_alive_seconds = 5;
  // Partner of keep_alive_seconds in the same way: a second failure in a row on that key also puts
  // this one back to 30.
  std::uint32_t idle_timeout_seconds = 30;
  std::uint32_t udp_buffer_mib = 4;
  // Empty means that no size is set. Going from empty to a number, or back, counts as a change and
  // rebinds the listeners.
  std::optional<std::uint32_t> tcp_send_buffer_kib;
  bool tcp_nodelay = true;
  bool operator==(const TransportSettings&) const = default;
};

// Compared whole for planning_changed, so a member added here takes part without an edit to
// diff_settings.
struct RemuxPolicy {
  RemuxMode mode = RemuxMode::Automatic;
  bool transcode_audio = true;
  bool patched_serving = true;
  std::uint8_t max_cache_fill_percent = 90;
  bool operator==(const RemuxPolicy&) const = default;
};

// The defaulted comparison is exact: "/media/cache" and "/media/cache/" differ here. Change
// detection and settings_equal therefore compare `dir` through optional_paths_equal and limit_gib
// by itself.
struct CacheSettings {
  std::optional<std::filesystem::path> dir;
  std::uint32_t limit_gib = 64;
  bool operator==(const CacheSettings&) const = default;
};

// Its operator== is exact as well; use optional_paths_equal on the two members to compare as the
// platform does. Changing either path counts as a change for the jobs.
struct ToolSettings {
  std::optional<std::filesystem::path> ffmpeg_path;
  std::optional<std::filesystem::path> ffprobe_path;
  bool operator==(const ToolSettings&) const = default;
};

// Compared whole, so a difference in one member is enough for jobs_changed. That flag also covers
// the tools and the cache.
struct JobSettings {
  bool thumbnails = true;
  bool detect_vr_content = true;
  std::uint32_t max_probe = 2;
  std::uint32_t max_thumb = 2;
  std::uint32_t max_remux = 1;
  bool pause_while_streaming = true;
  bool operator==(const JobSettings&) const = default;
};

// start_minimized is a matter of how autostart is registered in diff_settings: it raises a flag
// only while autostart stays on. close_to_tray and theme raise none, but a change to them is still
// saved and announced.
struct AppSettings {
  bool autostart = false;
  bool start_minimized = false;
  bool close_to_tray = true;
  ThemePreference theme = ThemePreference::System;
  bool operator==(const AppSettings&) const = default;
};

// The highest schema number this code accepts. A file with a larger number is refused by the load
// and is not overwritten by the save, so raising this value decides which files count as newer.
inline constexpr std::uint32_t kSettingsSchema = 1;

// Has no operator== of its own, so that a comparison has to go through settings_equal and its path
// rules. Default construction gives an empty folder list and the default of every section.
struct Settings {
  std::uint32_t schema = kSettingsSchema;
  std::vector<LibraryFolder> folders;
  LibrarySettings library;
  NetworkSettings network;
  TransportSettings transport;
  RemuxPolicy remux;
  CacheSettings cache;
  ToolSettings tools;
  JobSettings jobs;
  AppSettings app;
};

// The form in which holders share settings: an immutable snapshot.
using SettingsSnapshot = std::shared_ptr<const Settings>;

// Every member equal; paths compare as the platform compares them (fs::same_path), so a
// trailing separator does not count but letter case does.
bool settings_equal(const Settings& a, const Settings& b);
// Position counts, and so does `enabled`: two lists with the same folders in a different order are
// not equal.
bool folders_equal(const std::vector<LibraryFolder>& a, const std::vector<LibraryFolder>& b);
// Two empty values are equal; an empty one never equals a set one.
bool optional_paths_equal(const std::optional<std::filesystem::path>& a,
                          const std::optional<std::filesystem::path>& b);

// Gives an independent value to edit and hand to the controller, since a snapshot is const.
Settings clone_settings(const Settings& settings);

// "Settings { schema: 1, folders: [], library: LibrarySettings { ... }, ... }".
std::string settings_debug_fmt(const Settings& settings);

// The whole tree as pretty JSON (no final newline); fails only for a path that is not
// valid UTF-8.
std::expected<std::string, json::JsonError> settings_to_json(const Settings& settings);

// Readers of one section or folder from a tree value (errors without position).
template <class Section>
json::Result<Section> read_section(const json::Value& tree) {
  // Works for types that have a RecordInfo below. A section is read as one unit: the result is a
  // whole Section or an error.
  return json::read_tree<Section>(tree);
}
json::Result<LibraryFolder> read_folder(const json::Value& tree);

}  // namespace ferrun_core::settings

namespace ferrun_core::json {

// A specialization has to be declared before the first use that would instantiate it, so the enum
// tables stand before the records that hold those enums. The names are what the file stores:
// renaming one changes how existing files are read.
template <>
struct EnumInfo<settings::WatchMode> {
  static constexpr std::array<std::string_view, 2> names{"auto", "polling_only"};
};
template <>
struct EnumInfo<settings::RemuxMode> {
  static constexpr std::array<std::string_view, 2> names{"automatic", "off"};
};
template <>
struct EnumInfo<settings::Congestion> {
  static constexpr std::array<std::string_view, 2> names{"bbr", "cubic"};
};
template <>
struct EnumInfo<settings::ThemePreference> {
  static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
};

// Pairs each JSON key with a pointer to its member. `name` is used as the type's name in the debug
// text.
template <>
struct RecordInfo<settings::LibraryFolder> {
  static constexpr std::string_view name = "LibraryFolder";
  static constexpr auto fields() {
    using T = settings::LibraryFolder;
    // These two use field, where the sections use field_defaulted.
    return std::tuple{field("path", &T::path), field("enabled", &T::enabled)};
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::LibraryFolder);

// The keys appear again in reset_key, spelled with the section in front, as in
// "library.settle_seconds". A key renamed here must be renamed there, or the repair no longer
// finds it and falls back to default settings throughout.
template <>
struct RecordInfo<settings::LibrarySettings> {
  static constexpr std::string_view name = "LibrarySettings";
  static constexpr auto fields() {
    using T = settings::LibrarySettings;
    return std::tuple{
        field_defaulted("strip_site_prefix", &T::strip_site_prefix),
        field_defaulted("hide_short_clips_under_sec", &T::hide_short_clips_under_sec),
        field_defaulted("settle_seconds", &T::settle_seconds),
        field_defaulted("watch_mode", &T::watch_mode),
        field_defaulted("poll_interval_seconds", &T::poll_interval_seconds),
        field_defaulted("full_rescan_minutes", &T::full_rescan_minutes),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::LibrarySettings);

template <>
struct RecordInfo<settings::NetworkSettings> {
  static constexpr std::string_view name = "NetworkSettings";
  static constexpr auto fields() {
    using T = settings::NetworkSettings;
    // The order of the entries is the order of the members in the debug text.
    return std::tuple{
        field_defaulted("port", &T::port),
        field_defaulted("accept_only_local_clients", &T::accept_only_local_clients),
        field_defaulted("enable_quic", &T::enable_quic),
        field_defaulted("advertise_bonjour", &T::advertise_bonjour),
        field_defaulted("device_name", &T::device_name),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::NetworkSettings);

template <>
struct RecordInfo<settings::TransportSettings> {
  static constexpr std::string_view name = "TransportSettings";
  static constexpr auto fields() {
    using T = settings::TransportSettings;
    // Every member of the section is listed; one left out would be missing from the debug text
    // with no compile error.
    return std::tuple{
        field_defaulted("congestion", &T::congestion),
        field_defaulted("initial_rtt_ms", &T::initial_rtt_ms),
        field_defaulted("stream_window_mib", &T::stream_window_mib),
        field_defaulted("connection_window_mib", &T::connection_window_mib),
        field_defaulted("max_bidi_streams", &T::max_bidi_streams),
        field_defaulted("initial_mtu", &T::initial_mtu),
        field_defaulted("keep_alive_seconds", &T::keep_alive_seconds),
        field_defaulted("idle_timeout_seconds", &T::idle_timeout_seconds),
        field_defaulted("udp_buffer_mib", &T::udp_buffer_mib),
        field_defaulted("tcp_send_buffer_kib", &T::tcp_send_buffer_kib),
        field_defaulted("tcp_nodelay", &T::tcp_nodelay),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::TransportSettings);

template <>
struct RecordInfo<settings::RemuxPolicy> {
  static constexpr std::string_view name = "RemuxPolicy";
  static constexpr auto fields() {
    using T = settings::RemuxPolicy;
    return std::tuple{
        field_defaulted("mode", &T::mode),
        field_defaulted("transcode_audio", &T::transcode_audio),
        field_defaulted("patched_serving", &T::patched_serving),
        field_defaulted("max_cache_fill_percent", &T::max_cache_fill_percent),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::RemuxPolicy);

template <>
struct RecordInfo<settings::CacheSettings> {
  static constexpr std::string_view name = "CacheSettings";
  static constexpr auto fields() {
    using T = settings::CacheSettings;
    // `dir` is an optional path: the debug text shows it as None or as Some("...").
    return std::tuple{field_defaulted("dir", &T::dir), field_defaulted("limit_gib", &T::limit_gib)};
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::CacheSettings);

template <>
struct RecordInfo<settings::ToolSettings> {
  static constexpr std::string_view name = "ToolSettings";
  static constexpr auto fields() {
    using T = settings::ToolSettings;
    return std::tuple{field_defaulted("ffmpeg_path", &T::ffmpeg_path),
                      field_defaulted("ffprobe_path", &T::ffprobe_path)};
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::ToolSettings);

template <>
struct RecordInfo<settings::JobSettings> {
  static constexpr std::string_view name = "JobSettings";
  static constexpr auto fields() {
    using T = settings::JobSettings;
    // The three limits max_probe, max_thumb and max_remux each have a repair of their own in the
    // store; the bool members have none.
    return std::tuple{
        field_defaulted("thumbnails", &T::thumbnails),
        field_defaulted("detect_vr_content", &T::detect_vr_content),
        field_defaulted("max_probe", &T::max_probe),
        field_defaulted("max_thumb", &T::max_thumb),
        field_defaulted("max_remux", &T::max_remux),
        field_defaulted("pause_while_streaming", &T::pause_while_streaming),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::JobSettings);

template <>
struct RecordInfo<settings::AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields() {
    using T = settings::AppSettings;
    return std::tuple{
        field_defaulted("autostart", &T::autostart),
        field_defaulted("start_minimized", &T::start_minimized),
        field_defaulted("close_to_tray", &T::close_to_tray),
        field_defaulted("theme", &T::theme),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::AppSettings);

// Written whole; read only section by section (the settings load repairs what fails).
template <>
struct RecordInfo<settings::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields() {
    using T = settings::Settings;
    // The keys must match the ones that settings_from_tree looks up. A new section needs its entry
    // here, a take_section call there, and a line in settings_equal.
    return std::tuple{
        field_defaulted("schema", &T::schema),       field_defaulted("folders", &T::folders),
        field_defaulted("library", &T::library),     field_defaulted("network", &T::network),
        field_defaulted("transport", &T::transport), field_defaulted("remux", &T::remux),
        field_defaulted("cache", &T::cache),         field_defaulted("tools", &T::tools),
        field_defaulted("jobs", &T::jobs),           field_defaulted("app", &T::app),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(settings::Settings);

}  // namespace ferrun_core::json
