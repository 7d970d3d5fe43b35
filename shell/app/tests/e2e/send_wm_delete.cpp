// Asks the top-level window with the given title to close, the way a window
// manager's close button does (WM_DELETE_WINDOW). Exit 0 when sent.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace {

// Searches depth first, testing a window before its children, and returns the first exact title
// match or 0. Going through the whole tree matters because a window manager may put the window
// inside a frame of its own.
Window findByName(Display* d, Window w, const char* name) {
    char* wmName = nullptr;
    if (XFetchName(d, w, &wmName) && wmName) {
        bool match = std::strcmp(wmName, name) == 0;
        XFree(wmName);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = findByName(d, children[i], name);
    if (children) XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: send_wm_delete TITLE\n");
        return 2;
    }
    // Null picks the display named by the DISPLAY variable.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    Window w = findByName(d, DefaultRootWindow(d), argv[1]);
    if (!w) return 1;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    // The window manager protocol puts the requested action in the first value and a timestamp in
    // the second.
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window.
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}
