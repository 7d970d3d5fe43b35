/*
 * Exercises waitForBusNameRelease against a private dbus-daemon instead of the desktop's session
 * bus. The test first points at a socket that doesn't exist, then starts the daemon, takes a name
 * over a second connection and closes that connection from a thread while the wait is running. The
 * bus address travels through DBUS_SESSION_BUS_ADDRESS, so it has to be set before the wait that
 * should use it.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "common/process.hpp"
#include "shell/platform/bus_name.hpp"

namespace zembu::shell::platform {
namespace {

// A session bus of the test's own, and a second connection that owns a name on it.
TEST(BusName, WaitsUntilTheNameIsReleased) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zembu-bus", 1);
    EXPECT_TRUE(waitForBusNameRelease("dev.zembu.test", std::chrono::milliseconds(100))) << "no bus: nothing to wait for";

    std::error_code ec;
    SpawnOptions daemon;
    daemon.program = "dbus-daemon";
    daemon.args = {"--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1"};
    auto bus = spawnProcess(daemon, ec);
    if (!bus) GTEST_SKIP() << "dbus-daemon cannot start: " << ec.message();
    // The address is one line; reading on to the end of the stream would block for as long as the
    // daemon runs.
    std::string address;
    char c;
    while (::read(bus->stdoutFd.get(), &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    GError* error = nullptr;
    // A connection of its own rather than GIO's shared one, so closing it later gives up the name
    // and disturbs nothing else.
    GDBusConnection* owner = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(owner, nullptr) << error->message;
    GVariant* reply = g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "dev.zembu.test", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    ASSERT_EQ(result, 1u) << "primary owner";

    EXPECT_TRUE(waitForBusNameRelease("dev.zembu.other", std::chrono::milliseconds(100)));
    // The name is still owned, so the wait has to use up its 200 ms and report false.
    EXPECT_FALSE(waitForBusNameRelease("dev.zembu.test", std::chrono::milliseconds(200)));

    // As when the owning process has exec'd: its connection closes a moment later.
    std::thread closer([owner] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_dbus_connection_close_sync(owner, nullptr, nullptr);
    });
    EXPECT_TRUE(waitForBusNameRelease("dev.zembu.test", std::chrono::seconds(20)));
    // The thread uses owner, so it must be finished before the reference is dropped.
    closer.join();
    g_object_unref(owner);
    bus->terminate(3000);
}

}  // namespace
}  // namespace zembu::shell::platform
