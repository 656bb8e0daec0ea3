// The ayatana indicator, its GTK menu and the icon file.
#include "ferrun_gui/shell/platform/ayatana_tray.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <stb_image_write.h>

#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "ferrun_gui/shell/autostart.hpp"

namespace ferrun_gui::platform {

namespace {

// Puts the tray menu on screen through a library resolved at run time, so a missing indicator ends
// in an error text rather than a program that cannot start. Creation asks the session bus for a
// tray host, loads the function table, starts GTK, writes the icon file, and then builds the menu
// and the indicator in one handle. Clicks travel the other way: dispatch pumps GTK, GTK calls the
// C callback, and the callback passes the item's id to the handler slots. The slots given to
// creation must therefore outlive the handle.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The indicator's enumerations, as its ABI fixes them.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Failures gather in `missing` instead of stopping the run: the caller resolves the whole table
// and tests the string once. The first absent name is kept, so with both gtk_menu_new and
// app_indicator_set_title absent the message names gtk_menu_new.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

// Owns the GError a GLib call may fill in, so that each early return frees it. The pointer has to
// start as null, because GLib expects an unset error on entry.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// Whether a StatusNotifier host listens on the session bus.
std::expected<void, std::string> tray_host_running(const ferrun_core::settings::EnvLookup& env) {
  const auto address = env("DBUS_SESSION_BUS_ADDRESS");
  if (!address || address->empty()) return std::unexpected("no tray host: no session bus");
  GErrorText err;
  // A private connection rather than the shared one from g_bus_get, so closing it below cannot cut
  // off other users of the bus in this process.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err.error);
  if (bus == nullptr) return std::unexpected("no tray host: " + err.text());
  // Blocks the caller for up to 2000 ms. The floating "(s)" variant is consumed by the call and
  // needs no unref; the reply is ours to release.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err.error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected("no tray host: " + err.text());
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  // The bus answered, but nobody owns the watcher's name: an indicator made now would have nowhere
  // to appear.
  if (!owned) return std::unexpected("no tray host is running on the session bus");
  return {};
}

// What a menu item's signal carries as user data. `slots` is borrowed, and the id is a copy of the
// one listed in the handle's ids_.
struct ItemClick {
  tray::TrayHandlerSlots* slots;
  std::string id;
};

// Runs inside main_iteration_do, hence on the thread that calls dispatch. `data` is the raw
// ItemClick pointer given to g_signal_connect, so the click must live as long as its widget can
// emit.
extern "C" void on_item_activate(void*, gpointer data) {
  const auto* click = static_cast<const ItemClick*>(data);
  click->slots->menu_event(click->id);
}

// Owns one reference to the indicator and one to the menu, while the items belong to the menu.
// create fills the members directly, and ids_ and items_ run in parallel: index i in one is index
// i in the other.
class AyatanaIcon final : public tray::TrayIconHandle {
 public:
  using Widget = IndicatorLibrary::Widget;
  struct Item {
    Widget* widget = nullptr;
    bool check = false;
    gulong handler = 0;
    // On the heap because the signal holds its address: moving the Item, or growing items_, leaves
    // that address unchanged.
    std::unique_ptr<ItemClick> click;
  };

  explicit AyatanaIcon(const IndicatorLibrary& lib) : lib_(lib) {}

  // The indicator goes first, since it refers to the menu. Destroying the menu takes its items
  // with it, and the clicks they point to are still alive because items_ is released after this
  // body. Both null tests matter for a handle abandoned halfway through create.
  ~AyatanaIcon() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) {
      lib_.widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  const std::vector<std::string>& item_ids() const override { return ids_; }

  // An unknown id and an item without a check mark both read as false; the `check` test also keeps
  // a plain menu item from reaching a function meant for check items.
  bool checked(std::string_view item_id) const override {
    const auto* item = find(item_id);
    return item != nullptr && item->check && lib_.check_menu_item_get_active(item->widget) != FALSE;
  }

  void set_checked(std::string_view item_id, bool on) override {
    auto* item = find(item_id);
    if (item == nullptr || !item->check) return;
    // Setting the mark activates the item; that is no click of the user's.
    g_signal_handler_block(item->widget, item->handler);
    lib_.check_menu_item_set_active(item->widget, on ? TRUE : FALSE);
    g_signal_handler_unblock(item->widget, item->handler);
  }

  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    // The copy supplies the terminating NUL that a string_view does not promise.
    lib_.indicator_set_title(indicator_, std::string(text).c_str());
    return {};
  }

  const IndicatorLibrary& lib_;
  IndicatorLibrary::Indicator* indicator_ = nullptr;
  Widget* menu_ = nullptr;
  std::vector<Item> items_;
  std::vector<std::string> ids_;

 private:
  const Item* find(std::string_view id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == id) return &items_[i];
    }
    return nullptr;
  }
  Item* find(std::string_view id) {
    return const_cast<Item*>(static_cast<const AyatanaIcon*>(this)->find(id));
  }
};

// Appends rather than assigns, so the encoder may hand over its output in any number of pieces.
extern "C" void append_png(void* context, void* data, int size) {
  auto* out = static_cast<std::string*>(context);
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::expected<const IndicatorLibrary*, std::string> indicator_library_load(const char* soname) {
  // Loaded for the life of the process: the toolkit keeps global state and threads that
  // unloading would pull from under it.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(std::string("no tray: the indicator library (") + soname +
                           ") is not installed");
  }
  auto lib = std::make_unique<IndicatorLibrary>();
  std::string missing;
  // The toolkit's functions come with the indicator, which links it.
  resolve(handle, "gtk_init_check", lib->init_check, missing);
  resolve(handle, "gtk_events_pending", lib->events_pending, missing);
  resolve(handle, "gtk_main_iteration_do", lib->main_iteration_do, missing);
  resolve(handle, "gtk_menu_new", lib->menu_new, missing);
  resolve(handle, "gtk_menu_item_new_with_label", lib->menu_item_new_with_label, missing);
  resolve(handle, "gtk_check_menu_item_new_with_label", lib->check_menu_item_new_with_label,
          missing);
  resolve(handle, "gtk_check_menu_item_get_active", lib->check_menu_item_get_active, missing);
  resolve(handle, "gtk_check_menu_item_set_active", lib->check_menu_item_set_active, missing);
  resolve(handle, "gtk_menu_shell_append", lib->menu_shell_append, missing);
  resolve(handle, "gtk_widget_show", lib->widget_show, missing);
  resolve(handle, "gtk_widget_destroy", lib->widget_destroy, missing);
  resolve(handle, "app_indicator_new_with_path", lib->indicator_new_with_path, missing);
  resolve(handle, "app_indicator_set_status", lib->indicator_set_status, missing);
  resolve(handle, "app_indicator_set_menu", lib->indicator_set_menu, missing);
  resolve(handle, "app_indicator_set_title", lib->indicator_set_title, missing);
  // Nothing in the library has been called yet, so it can still be closed here, unlike after a
  // successful load.
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(std::string("no tray: the indicator library (") + soname + ") lacks " +
                           missing);
  }
  // The mutex guards the list when loads run at the same time. Growing the vector moves the
  // unique_ptrs but not the tables they own, so pointers returned earlier stay valid.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<IndicatorLibrary>> loaded;
  const std::lock_guard lock(mutex);
  return loaded.emplace_back(std::move(lib)).get();
}

std::expected<std::filesystem::path, std::string> tray_icon_png_write(
    const std::filesystem::path& dir, const tray::IconPixels& pixels) {
  const auto path = dir / (std::string(kTrayIconName) + ".png");
  std::error_code ec;
  // An existing file ends the work before the pixels are looked at, so neither their size nor
  // their content matters then. An error from exists counts as absent, and writing goes on.
  if (std::filesystem::exists(path, ec)) return path;
  // With a side of 32 this asks for 32 * 32 * 4 = 4096 bytes; the encoder below reads that many,
  // in rows of 32 * 4 = 128, with no bounds check of its own.
  if (pixels.size() != static_cast<std::size_t>(tray::kIconSize * tray::kIconSize * 4)) {
    return std::unexpected("the icon image is not 32 by 32 RGBA");
  }
  std::string png;
  if (stbi_write_png_to_func(append_png, &png, tray::kIconSize, tray::kIconSize, 4, pixels.data(),
                             tray::kIconSize * 4) == 0) {
    return std::unexpected("the icon image could not be encoded");
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Written aside and renamed, so that a tray host never reads half a file.
  const auto temp = dir / (std::string(kTrayIconName) + ".png.tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // A failed open, write or flush all leave the stream in a failed state, so this one test
    // covers the three and keeps an incomplete file from being renamed into place.
    if (!out.flush()) return std::unexpected("could not write " + temp.string());
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::expected<std::unique_ptr<tray::TrayIconHandle>, std::string> AyatanaTray::create(
    const tray::TrayMenu& menu, tray::TrayHandlerSlots& slots) {
  // Asked on every call and before the library is loaded, so a host that starts later is found by
  // a later attempt.
  if (auto host = tray_host_running(env_); !host) return std::unexpected(host.error());
  if (lib_ == nullptr) {
    // Tried once: a library that is missing stays missing for this run.
    static const auto loaded = indicator_library_load(kIndicatorLibrary);
    if (!loaded) return std::unexpected(loaded.error());
    lib_ = *loaded;
  }
  if (lib_->init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected(std::string("the tray's toolkit could not start (no display)"));
  }
  // From here on dispatch may pump GTK, even if a later step of this call fails.
  gtk_started_ = true;
  auto icon_file = tray_icon_png_write(icon_dir_, menu.icon);
  if (!icon_file) return std::unexpected("the tray icon image was refused: " + icon_file.error());

  auto icon = std::make_unique<AyatanaIcon>(*lib_);
  icon->menu_ = lib_->menu_new();
  // A new widget's reference is floating; sinking it makes the handle a real owner, which the
  // destructor's unref balances.
  g_object_ref_sink(icon->menu_);
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    const auto& menu_item = menu.items[i];
    AyatanaIcon::Item item;
    item.check = menu_item.check;
    item.widget = menu_item.check ? lib_->check_menu_item_new_with_label(menu_item.label.c_str())
                                  : lib_->menu_item_new_with_label(menu_item.label.c_str());
    // Ids follow the position in the menu: the first item is "item-0", the third "item-2".
    // Reordering the items therefore changes which id a click reports.
    item.click = std::make_unique<ItemClick>(ItemClick{&slots, "item-" + std::to_string(i)});
    item.handler =
        g_signal_connect(item.widget, "activate", G_CALLBACK(on_item_activate), item.click.get());
    lib_->menu_shell_append(icon->menu_, item.widget);
    lib_->widget_show(item.widget);
    // The id has to be copied before the next line moves the click out of `item`.
    icon->ids_.push_back(item.click->id);
    icon->items_.push_back(std::move(item));
  }

  const auto dir = icon_file->parent_path().string();
  // The icon is looked up by name without ".png" in the folder passed last, which is why
  // tray_icon_png_write names its file after the same constant.
  icon->indicator_ = lib_->indicator_new_with_path(std::string(kAppIdentifier).c_str(),
                                                   std::string(kTrayIconName).c_str(),
                                                   kCategoryApplicationStatus, dir.c_str());
  if (icon->indicator_ == nullptr)
    return std::unexpected(std::string("the tray icon could not be made"));
  // A new indicator starts out passive, which hosts do not show.
  lib_->indicator_set_status(icon->indicator_, kStatusActive);
  lib_->indicator_set_menu(icon->indicator_, icon->menu_);
  lib_->indicator_set_title(icon->indicator_, menu.tooltip.c_str());
  return icon;
}

void AyatanaTray::dispatch() {
  // Before a successful init_check lib_ may still be null, so this test also guards the calls
  // below.
  if (!gtk_started_) return;
  while (lib_->events_pending() != FALSE) lib_->main_iteration_do(FALSE);
}

}  // namespace ferrun_gui::platform
