// Stands in for the desktop's file manager on the test's private session bus:
// owns org.freedesktop.FileManager1 and appends the items of every ShowItems
// call to the file named by its argument, one URI per line. Prints "ready"
// once the name is owned.
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks a call's argument types against this description before passing it on, so onCall
// can unpack its parameters without testing them.
constexpr const char* introspection = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

// Set in main before the loop starts, because onCall has no other way to learn the path.
const char* recordPath = nullptr;

struct Service {
    GDBusNodeInfo* info;
    GMainLoop* loop;
};

void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
    g_autoptr(GVariantIter) items = nullptr;
    const char* startup = nullptr;
    // The "&s" string is borrowed from the parameters and must not be freed; the iterator is owned
    // and freed by g_autoptr.
    g_variant_get(parameters, "(as&s)", &items, &startup);
    if (FILE* f = std::fopen(recordPath, "a")) {
        const char* uri = nullptr;
        while (g_variant_iter_next(items, "&s", &uri)) std::fprintf(f, "%s %s\n", method, uri);
        // Closed before the reply goes out, so a caller that waits for the answer finds its lines
        // already in the file.
        std::fclose(f);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Runs once the bus is connected but before the name is requested, so the object is there by the
// time callers can find the name.
void onBus(GDBusConnection* bus, const char*, gpointer data) {
    static const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
    auto* service = static_cast<Service*>(data);
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", service->info->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
}

void onName(GDBusConnection*, const char*, gpointer) {
    std::puts("ready");
    // Output to a pipe is buffered in blocks; without the flush a waiting parent would not see the
    // line.
    std::fflush(stdout);
}

// Also called when no bus connection could be made, in which case the connection argument is null;
// it is left unused here.
void onLost(GDBusConnection*, const char* name, gpointer data) {
    std::fprintf(stderr, "file manager stand-in: cannot own %s\n", name);
    g_main_loop_quit(static_cast<Service*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORD-FILE\n", argv[0]);
        return 2;
    }
    recordPath = argv[1];
    Service service{g_dbus_node_info_new_for_xml(introspection, nullptr), g_main_loop_new(nullptr, FALSE)};
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName,
                   onLost, &service, nullptr);
    g_main_loop_run(service.loop);
    // The loop is quit from onLost alone, so getting here means failure. A normal run lasts until
    // the process is killed.
    return 1;
}
