/*
 * Polls the session bus with NameHasOwner until the name has no owner or the deadline has passed.
 * The calls are synchronous, so the calling thread is blocked throughout.
 */
#include "shell/platform/bus_name.hpp"

#include <gio/gio.h>

#include <thread>

namespace zembu::shell::platform {

bool waitForBusNameRelease(const std::string& name, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool free = false;
    while (true) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
        if (!reply) {
            // A bus that cannot answer cannot keep the application from starting either.
            g_clear_error(&error);
            free = true;
            break;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (!owned) {
            free = true;
            break;
        }
        // Tested after the query, so even a zero limit asks once. One query may take up to 1000 ms
        // and a pause follows each failed test, so the wait can overrun the limit.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(bus);
    return free;
}

}  // namespace zembu::shell::platform
