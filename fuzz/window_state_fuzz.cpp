// The window-state file as found on disk (any bytes): what loads is in
// range, and saving a state keeps the other windows' entries and loads back.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "shell/platform/window_state.hpp"

using namespace zembu::shell::platform;
namespace fs = std::filesystem;

namespace {

// Owns the scratch folder and removes it when the process exits normally. The error_code overload
// keeps a failed removal from throwing out of the destructor.
struct Folder {
    fs::path path;
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The folder is made on the first call and shared by every later run in the process, as the static
// is initialised only once.
const fs::path& folder() {
    static const Folder dir{[] {
        // A file system in memory where there is one: each run writes the file several times.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string t = (base / "zembu-window-state-fuzz-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in place, so t must be a modifiable
        // string and holds the real path afterwards.
        FUZZ_CHECK(::mkdtemp(t.data()) != nullptr);
        return fs::path(t);
    }()};
    return dir.path;
}

// Two missing states count as the same, while a missing one never equals a present one.
bool same(const std::optional<WindowState>& a, const std::optional<WindowState>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->width == b->width && a->height == b->height && a->x == b->x && a->y == b->y &&
           a->maximized == b->maximized && a->fullscreen == b->fullscreen;
}

// A missing state is fine, since the file may hold anything. A present one must have a size of 1
// to 100000 each way, and each coordinate is checked only if it is there.
void checkLoaded(const std::optional<WindowState>& s) {
    if (!s) return;
    FUZZ_CHECK(s->width > 0 && s->width <= 100000 && s->height > 0 && s->height <= 100000);
    if (s->x) FUZZ_CHECK(*s->x >= -100000 && *s->x <= 100000);
    if (s->y) FUZZ_CHECK(*s->y >= -100000 && *s->y <= 100000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = folder() / ".window-state.json";
    {
        // The inner block closes the stream, so the bytes are in the file before it is loaded.
        // Truncating drops what the previous run left.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto main = loadWindowState(file, "main");
    // Read before the save, to be compared with what the file says about this window afterwards.
    const auto other = loadWindowState(file, "settings");
    checkLoaded(main);
    checkLoaded(other);

    FuzzedDataProvider in(data, size);
    // Starting from the loaded state carries its height, y and maximized flag through the save as
    // well. The fields set below stay within the ranges checkLoaded accepts, so the state must
    // load back exactly.
    WindowState next = main.value_or(WindowState{});
    next.width = in.ConsumeIntegralInRange(1, 100000);
    if (in.ConsumeBool()) next.x = in.ConsumeIntegralInRange(-100000, 100000);
    next.fullscreen = in.ConsumeBool();
    saveWindowState(file, "main", next);
    FUZZ_CHECK(same(loadWindowState(file, "main"), next));
    FUZZ_CHECK(same(loadWindowState(file, "settings"), other));
    return 0;
}
