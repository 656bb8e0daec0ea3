// Loading "settings.json" with repair, and saving it.
#include "ferrun_core/settings/store.hpp"

#include <set>

#include <fmt/format.h>

#include "ferrun_core/fs/damaged_file.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/settings/validate.hpp"

namespace ferrun_core::settings {

namespace {

// Loads settings from JSON in a way that keeps as much of a damaged file as it can, and saves them
// back. Loading runs in stages: read the bytes, parse them, check the schema number, take each
// section that can be read, then validate and reset one key at a time until the result is valid.
// Each loss is recorded as a notice, which is logged and returned. A file with a newer schema
// number stops both loading and saving before anything is written.
constexpr std::string_view kStoreLog = "ferrun_core::settings::store";

void log_notice(const std::filesystem::path& path, const std::string& notice) {
  log::warn(kStoreLog, "settings.json: " + notice, {{"file", path.string()}});
}

// A view without a copy, so `bytes` must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A missing key keeps the defaults without a notice. A section that cannot be read is dropped as a
// whole: an unreadable port also loses the device_name beside it.
template <class Section>
void take_section(const json::Value& root, std::string_view key, Section& section,
                  std::vector<std::string>& notices) {
  const json::Value* v = root.find(key);
  if (v == nullptr) return;
  auto read = read_section<Section>(*v);
  if (read) {
    section = std::move(*read);
  } else {
    notices.push_back(
        fmt::format("{}: {}; using the defaults of the section", key, read.error().text()));
  }
}

// Starts from the defaults, so whatever the tree does not supply keeps its default value.
Settings settings_from_tree(const json::Value& root, std::vector<std::string>& notices) {
  Settings s;
  if (const json::Value* folders = root.find("folders")) {
    if (folders->type() == json::Value::Type::Array) {
      const auto& items = folders->as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto folder = read_folder(items[i]);
        if (folder) {
          s.folders.push_back(std::move(*folder));
        } else {
          // `i` is the position in the file, so it still points at the right entry after earlier
          // ones were skipped.
          notices.push_back(fmt::format("folders[{}]: {}; skipped", i, folder.error().text()));
        }
      }
    } else {
      notices.emplace_back("folders: not a list; ignored");
    }
  }
  take_section(root, "library", s.library, notices);
  take_section(root, "network", s.network, notices);
  take_section(root, "transport", s.transport, notices);
  take_section(root, "remux", s.remux, notices);
  take_section(root, "cache", s.cache, notices);
  take_section(root, "tools", s.tools, notices);
  take_section(root, "jobs", s.jobs, notices);
  take_section(root, "app", s.app, notices);
  if (const json::Value* schema = root.find("schema");
      schema != nullptr && schema->type() == json::Value::Type::Uint) {
    const auto n = schema->as_uint();
    // A plain cast would wrap: 4294967297 would become 1 and pass for the current schema. Such a
    // number becomes 0 instead.
    s.schema = n <= UINT32_MAX ? static_cast<std::uint32_t>(n) : 0;
  }
  return s;
}

// Puts the member that `key` names back to its default; false for a key without a repair.
// `again`: the previous pass failed on the same key, so the partner member is at fault.
bool reset_key(Settings& s, std::string_view key, bool again) {
  // Source of the default values for the branches below; optional members are simply emptied.
  const Settings d;
  auto& lib = s.library;
  auto& tr = s.transport;
  if (key == "schema") {
    s.schema = kSettingsSchema;
  } else if (key == "folders") {
    // The validation message names only "folders", so both clean-ups run: first paths with a
    // problem, then blanks and repeats.
    drop_unusable_folders(s.folders);
    drop_blank_and_duplicate_folders(s.folders);
  } else if (key == "library.hide_short_clips_under_sec") {
    lib.hide_short_clips_under_sec = d.library.hide_short_clips_under_sec;
  } else if (key == "library.settle_seconds") {
    lib.settle_seconds = d.library.settle_seconds;
  } else if (key == "library.poll_interval_seconds") {
    lib.poll_interval_seconds = d.library.poll_interval_seconds;
  } else if (key == "library.full_rescan_minutes") {
    lib.full_rescan_minutes = d.library.full_rescan_minutes;
  } else if (key == "network.device_name") {
    s.network.device_name.reset();
  } else if (key == "transport.initial_rtt_ms") {
    tr.initial_rtt_ms = d.transport.initial_rtt_ms;
  } else if (key == "transport.stream_window_mib") {
    tr.stream_window_mib = d.transport.stream_window_mib;
  } else if (key == "transport.connection_window_mib") {
    tr.connection_window_mib = d.transport.connection_window_mib;
    // The first failure resets only the named member. With windows of 64 and 16, the connection
    // window becomes 32; if the same key fails again, the stream window goes from 64 to 8.
    if (again) tr.stream_window_mib = d.transport.stream_window_mib;
  } else if (key == "transport.max_bidi_streams") {
    tr.max_bidi_streams = d.transport.max_bidi_streams;
  } else if (key == "transport.initial_mtu") {
    tr.initial_mtu = d.transport.initial_mtu;
  } else if (key == "transport.keep_alive_seconds") {
    tr.keep_alive_seconds = d.transport.keep_alive_seconds;
    // Same two steps: keep-alive goes back to 5 first, and the idle timeout to 30 only if the key
    // fails again.
    if (again) tr.idle_timeout_seconds = d.transport.idle_timeout_seconds;
  } else if (key == "transport.idle_timeout_seconds") {
    tr.idle_timeout_seconds = d.transport.idle_timeout_seconds;
  } else if (key == "transport.udp_buffer_mib") {
    tr.udp_buffer_mib = d.transport.udp_buffer_mib;
  } else if (key == "transport.tcp_send_buffer_kib") {
    tr.tcp_send_buffer_kib.reset();
  } else if (key == "remux.max_cache_fill_percent") {
    s.remux.max_cache_fill_percent = d.remux.max_cache_fill_percent;
  } else if (key == "cache.dir") {
    s.cache.dir.reset();
  } else if (key == "cache.limit_gib") {
    s.cache.limit_gib = d.cache.limit_gib;
  } else if (key == "tools.ffmpeg_path") {
    s.tools.ffmpeg_path.reset();
  } else if (key == "tools.ffprobe_path") {
    s.tools.ffprobe_path.reset();
  } else if (key == "jobs.max_probe") {
    s.jobs.max_probe = d.jobs.max_probe;
  } else if (key == "jobs.max_thumb") {
    s.jobs.max_thumb = d.jobs.max_thumb;
  } else if (key == "jobs.max_remux") {
    s.jobs.max_remux = d.jobs.max_remux;
  } else {
    return false;
  }
  return true;
}

// Validates, resets the member that the error names, and validates again, because one reset may
// uncover or leave another problem. It returns an error only when validation fails with something
// other than InvalidSettings.
std::expected<void, CoreError> repair(Settings& s, std::vector<std::string>& notices) {
  std::optional<std::string> previous;
  for (int pass = 1;; ++pass) {
    auto valid = validate_settings(s);
    if (valid) return {};
    const auto* invalid = valid.error().get_if<CoreError::InvalidSettings>();
    if (invalid == nullptr) return valid;
    const std::string& text = invalid->message;
    // The key is the text before the first colon: "jobs.max_probe: ..." gives "jobs.max_probe".
    // Without a colon the whole text is taken. reset_key relies on validation messages keeping
    // this form.
    const std::string key = text.substr(0, text.find(':'));
    // An unknown key cannot be repaired alone, so all settings, folders included, go back to their
    // defaults.
    if (!reset_key(s, key, previous == key)) {
      notices.push_back(text + "; using the default settings");
      s = Settings{};
      return {};
    }
    notices.push_back(text + "; using the default for " + key);
    previous = key;
    // Bounds the loop, so resets that never satisfy the validation cannot keep the load running.
    if (pass == kMaxRepairPasses) {
      s = Settings{};
      notices.emplace_back("the settings could not be repaired; using the default settings");
      return {};
    }
  }
}

// The schema number of a settings document when it holds a non-negative integer one.
std::optional<std::uint64_t> unsigned_schema(const json::Value& root) {
  const json::Value* schema = root.find("schema");
  // A string, a negative number or a fraction gives no schema number here, the same as a missing
  // key; the load tells the two cases apart by looking the key up first.
  if (schema == nullptr || schema->type() != json::Value::Type::Uint) return std::nullopt;
  return schema->as_uint();
}

}  // namespace

// Shared by load and save. Both return it before they write, which is what makes the words "left
// untouched" true.
CoreError newer_settings_schema_error(std::uint64_t schema) {
  return CoreError::invalid_settings(fmt::format(
      "schema: settings.json was written by a newer version of the app (schema {}, this one "
      "understands {}); it was left untouched",
      schema, kSettingsSchema));
}

// insert() reports false for a key already in the set, so a repeat is dropped and the entry seen
// before it stays. Blank entries are dropped before their key is stored. The set is captured by
// reference, so copies of the predicate share it.
void drop_blank_and_duplicate_folders(std::vector<LibraryFolder>& folders) {
  std::set<std::string> keys;
  std::erase_if(folders, [&](const LibraryFolder& folder) {
    const auto text = folder_path_text(folder);
    return is_blank(text) || !keys.insert(folder_key(text)).second;
  });
}

void drop_unusable_folders(std::vector<LibraryFolder>& folders) {
  std::erase_if(folders, [](const LibraryFolder& folder) {
    return path_setting_problem(folder.path).has_value();
  });
}

// Never fails: the caller gets default settings and one notice. With `bytes`, the damaged file is
// set aside under another name, and a failure to do so only extends the notice. Without them the
// file stays where it is.
LoadedSettings fall_back_to_default_settings(const fs::FileSystem& fs,
                                             const std::filesystem::path& path,
                                             std::string_view reason,
                                             std::optional<std::span<const std::uint8_t>> bytes) {
  std::string notice = fmt::format("damaged ({}); using the default settings", reason);
  if (bytes) {
    auto kept = fs::set_aside_damaged_file(fs, path, *bytes);
    if (kept) {
      notice += ", the file was kept as " + kept->string();
    } else {
      notice += ", it could not be set aside: " + kept.error().text();
    }
  }
  // Logged here because the load returns straight after this call and does not reach its own
  // logging loop. It must come before the move below.
  log_notice(path, notice);
  return LoadedSettings{Settings{}, {std::move(notice)}};
}

std::expected<LoadedSettings, CoreError> load_settings_with_notices(
    const fs::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = fs.read_limited(path, kSettingsFileLimit);
  if (!bytes) {
    switch (bytes.error().kind()) {
      case IoKind::NotFound:
        // No file is the normal state of a first start, so there is no notice.
        return LoadedSettings{};
      case IoKind::InvalidData:
        return fall_back_to_default_settings(
            fs, path, "the file is far larger than any settings file", std::nullopt);
      default:
        // Other read errors are returned instead of replaced by defaults, since the file itself
        // may be intact.
        return std::unexpected(CoreError(bytes.error()));
    }
  }
  // Views the bytes held in this function; they are kept so that a damaged file can be set aside
  // with its exact content.
  const std::span<const std::uint8_t> raw(*bytes);
  auto root = json::parse_tree(as_text(*bytes));
  if (!root) return fall_back_to_default_settings(fs, path, root.error().text(), raw);
  if (root->type() != json::Value::Type::Object) {
    return fall_back_to_default_settings(fs, path, "not a JSON object", raw);
  }
  // A missing schema number is accepted and counts as the current one.
  if (root->find("schema") != nullptr) {
    const auto n = unsigned_schema(*root);
    if (!n) return fall_back_to_default_settings(fs, path, "schema is not a number", raw);
    // Has to precede the repair, which would put the number back to the current one. With
    // kSettingsSchema at 1, a file with 2 ends here and one with 0 goes on.
    if (*n > kSettingsSchema) return std::unexpected(newer_settings_schema_error(*n));
  }

  LoadedSettings loaded;
  loaded.settings = settings_from_tree(*root, loaded.notices);
  // Runs on values that were readable but may be out of range, and adds to the same notices.
  if (auto r = repair(loaded.settings, loaded.notices); !r) return std::unexpected(r.error());
  for (const auto& notice : loaded.notices) log_notice(path, notice);
  return loaded;
}

// Drops the notices, which have been logged by then.
std::expected<Settings, CoreError> load_settings(const fs::FileSystem& fs,
                                                 const std::filesystem::path& path) {
  auto loaded = load_settings_with_notices(fs, path);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->settings);
}

std::expected<void, CoreError> save_settings(const JsonSettingsStore& store,
                                             const Settings& settings) {
  // Also guards callers that do not come through the controller, which has validated already.
  if (auto valid = validate_settings(settings); !valid) return valid;
  // This local hides the namespace fs for ordinary use only; in fs::as_byte_span below, the name
  // before :: is still looked up as the namespace.
  const auto& fs = store.file_system();
  const auto& path = store.path();
  // Whatever stands in the way is replaced, except a file that a newer version wrote.
  if (auto existing = fs.read_limited(path, kSettingsFileLimit)) {
    if (auto root = json::parse_tree(as_text(*existing));
        root && root->type() == json::Value::Type::Object) {
      if (auto n = unsigned_schema(*root); n && *n > kSettingsSchema) {
        return std::unexpected(newer_settings_schema_error(*n));
      }
    }
  }
  // The text is built before the directory or the file is touched, so a path that is not valid
  // UTF-8 leaves the disk as it was.
  auto text = settings_to_json(settings);
  if (!text) return std::unexpected(CoreError(text.error()));
  text->push_back('\n');
  // A bare file name has an empty parent, and then there is no directory to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = fs.create_dir_all(parent); !made)
      return std::unexpected(CoreError(made.error()));
  }
  if (auto written = fs.write_atomic(path, fs::as_byte_span(*text)); !written) {
    return std::unexpected(CoreError(written.error()));
  }
  return {};
}

// Blocks on file access in the calling thread, which is why the controller sends its save to the
// blocking pool.
std::expected<void, CoreError> JsonSettingsStore::save(const Settings& settings) {
  return save_settings(*this, settings);
}

}  // namespace ferrun_core::settings
