/*
 * Keeps the geometry of several windows in one JSON object, with a member for each label. Loading
 * and saving both start from readAll, which gives an empty object when the file can't be read or
 * holds something else, so damage looks like nothing remembered. Saving replaces its own label's
 * entry and writes the whole object back through a temporary file.
 */
#include "shell/platform/window_state.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <fstream>

#include "common/whole_file.hpp"

namespace zembu::shell::platform {

namespace json = boost::json;

namespace {

// A number past the range of doubles reads as infinity, which serialize()
// writes back as "Infinity": the next save would leave a file no reader takes.
void dropNonFinite(json::value& v) {
    if (v.is_double() && !std::isfinite(v.get_double())) {
        v = nullptr;
    } else if (v.is_array()) {
        for (auto& e : v.get_array()) dropNonFinite(e);
    } else if (v.is_object()) {
        for (auto& kv : v.get_object()) dropNonFinite(kv.value());
    }
}

json::object readAll(const std::filesystem::path& file) {
    const FileBytes read = readWholeFile(file.string());
    if (read.error != 0) return {};
    boost::system::error_code ec;
    auto v = json::parse(read.bytes, ec);
    if (ec || !v.is_object()) return {};
    dropNonFinite(v);
    return v.as_object();
}

std::optional<int> intField(const json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    // Only numbers without fraction or exponent pass: 1000 does, while 1000.0 is a double to
    // Boost.JSON and counts as absent.
    if (!v || !v->is_int64()) return std::nullopt;
    auto n = v->as_int64();
    // Within these bounds the cast to int loses nothing.
    if (n < -100000 || n > 100000) return std::nullopt;
    return static_cast<int>(n);
}

}  // namespace

std::optional<WindowState> loadWindowState(const std::filesystem::path& file, const char* label) {
    auto all = readAll(file);
    const auto* entry = all.if_contains(label);
    if (!entry || !entry->is_object()) return std::nullopt;
    const auto& o = entry->as_object();
    WindowState s;
    auto w = intField(o, "width");
    auto h = intField(o, "height");
    // A missing or non-positive size drops the whole entry; a bad x or y only leaves that
    // coordinate unset.
    if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
    s.width = *w;
    s.height = *h;
    s.x = intField(o, "x");
    s.y = intField(o, "y");
    if (const auto* m = o.if_contains("maximized"); m && m->is_bool()) s.maximized = m->as_bool();
    if (const auto* f = o.if_contains("fullscreen"); f && f->is_bool()) s.fullscreen = f->as_bool();
    return s;
}

void saveWindowState(const std::filesystem::path& file, const char* label, const WindowState& s) {
    auto all = readAll(file);
    json::object o{{"width", s.width}, {"height", s.height}, {"maximized", s.maximized}, {"fullscreen", s.fullscreen}};
    // The object is new, so leaving out an unset coordinate also clears the one from an earlier
    // save.
    if (s.x) o["x"] = *s.x;
    if (s.y) o["y"] = *s.y;
    all[label] = std::move(o);
    std::error_code ec;
    // The error isn't checked here: without the folder, opening the temporary file fails and the
    // save is given up.
    std::filesystem::create_directories(file.parent_path(), ec);
    // Written beside and renamed, so a crash never leaves half a file.
    auto tmp = file;
    tmp += ".tmp-" + std::to_string(::getpid());
    {
        // The block closes the stream before the file is renamed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << json::serialize(all);
        if (!out.flush()) return;
    }
    std::filesystem::rename(tmp, file, ec);
    // A failed rename leaves the old file as it was.
    if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace zembu::shell::platform
