#pragma once
#include <cstdio>
#include <exception>
#include <functional>

// What the GTK window shell's files share; nothing outside them includes it.
namespace zembu::shell::platform {

// Runs `fn` on the UI thread.
void runOnUi(std::function<void()> fn);

// The error boundary of the application's hooks: nothing thrown may cross
// GLib's C frames. False when the hook failed.
template <class Fn>
bool runHook(const char* name, Fn&& fn) noexcept {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zembu-desktop: %s failed: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "zembu-desktop: %s failed\n", name);
    }
    return false;
}

}  // namespace zembu::shell::platform
