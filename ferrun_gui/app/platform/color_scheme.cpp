// The color-scheme setting from the desktop portal.
#include "ferrun_gui/app/platform/color_scheme.hpp"

#include <gio/gio.h>

namespace ferrun_gui::platform {

std::optional<std::uint32_t> desktop_color_scheme(const ferrun_core::settings::EnvLookup& env) {
  const auto address = env("DBUS_SESSION_BUS_ADDRESS");
  // With no session bus address, unset or empty, there is nobody to ask, and the answer is none.
  if (!address || address->empty()) return std::nullopt;
  GError* error = nullptr;
  // Opens a connection of its own instead of GLib's shared one, so it can be closed below without
  // affecting other users of the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  // Blocks the calling thread, for at most 500 ms if the portal does not reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  // Done before the reply is checked, so success and failure both release the connection.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<std::uint32_t> scheme;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The portal wraps the value in one more variant.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    // The inner value holds its own reference, so the wrapper can be released first; <<uint32 1>>
    // unwraps to 1.
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  // A value of another type leaves the result at none.
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    scheme = g_variant_get_uint32(value);
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return scheme;
}

}  // namespace ferrun_gui::platform
