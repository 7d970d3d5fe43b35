/*
 * Builds the JavaScript that is injected into the window's pages. The main frame gets a statement
 * describing the application and platform, followed by the launch's seed script and two bundled
 * scripts; preview frames get one bundled script unchanged. Operating system and processor are
 * fixed at compile time, and an unknown one stops the build.
 */
#include "shell/app/page_scripts.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "shell/page_scripts/page_script.hpp"

namespace zembu::shell {

namespace {

#if defined(_WIN32)
constexpr std::string_view buildOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view buildOs = "macos";
#elif defined(__linux__)
constexpr std::string_view buildOs = "linux";
#else
#error "unknown operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view buildArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view buildArch = "aarch64";
#else
#error "unknown processor architecture"
#endif

// Only the glass window mode of macOS makes room for window buttons.
constexpr bool glassWindow = false;

// Serialising as JSON adds the quotes and escapes, so a"b becomes "a\"b" and text cannot break out
// of the literal.
std::string quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

std::string desktopObjectStatement(std::string_view version) {
    return "window.__ZEMBU_DESKTOP__ = { version: " + quoted(version) +
           ", glass: " + (glassWindow ? "true" : "false") + ", os: " + quoted(buildOs) +
           ", arch: " + quoted(buildArch) + " };";
}

std::string mainFrameScript(std::string_view version, std::string_view seedScript) {
    std::string out = desktopObjectStatement(version);
    // The desktop object comes first so the later scripts can read it. The newline keeps a part
    // ending in a line comment from swallowing the next.
    for (std::string_view part : {seedScript, pageScript("chrome.js"), pageScript("titlebar.js")}) {
        out += '\n';
        out += part;
    }
    return out;
}

std::string_view previewFrameScript() { return pageScript("preview_frame.js"); }

}  // namespace zembu::shell
