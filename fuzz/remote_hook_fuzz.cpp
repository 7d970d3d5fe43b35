// What a host says back to the daemon's start, install and survey scripts
// (its login scripts may print anything around it), and the program heads
// and version texts read on the way.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "hostaccess/hook_binary.hpp"
#include "hostaccess/remote_hook_script.hpp"

using namespace zembu::bridge;

namespace {

// A value of one line, trimmed.
bool oneLine(const std::string& s) { return s.find('\n') == std::string::npos && zembu::trimSpace(s) == s; }

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const RemoteHookReport r = parseRemoteHookReport(text);
    for (const std::string* field : {&r.platform, &r.path, &r.versionLine, &r.log}) FUZZ_CHECK(oneLine(*field));
    // An outcome comes from a line of its own, never from text inside another.
    using Outcome = RemoteHookReport::Outcome;
    const std::string all = "\n" + std::string(text);
    if (r.outcome == Outcome::started) FUZZ_CHECK(all.find("\nzembu-hook-started") != std::string::npos);
    if (r.outcome == Outcome::missing) FUZZ_CHECK(all.find("\nzembu-hook-missing") != std::string::npos);
    if (r.outcome == Outcome::installed) FUZZ_CHECK(all.find("\nzembu-hook-installed:") != std::string::npos);
    if (r.outcome == Outcome::failed)
        FUZZ_CHECK(all.find("\nzembu-hook-failed:") != std::string::npos ||
                   all.find("\nzembu-hook-install-failed:") != std::string::npos);
    if (r.outcome != Outcome::failed) FUZZ_CHECK(r.detail.empty());

    // A version read is one that orders: against itself, and both ways against another.
    if (auto v = hookVersionFrom(text)) {
        FUZZ_CHECK(oneLine(*v) && !v->empty());
        FUZZ_CHECK(compareVersions(*v, *v) == 0);
        auto ab = compareVersions(*v, "0.1.0"), ba = compareVersions("0.1.0", *v);
        FUZZ_CHECK(ab && ba && sign(*ab) == -sign(*ba));
        FUZZ_CHECK(hookVersionFrom("zembu-hook " + *v) == v);
    }
    if (auto c = compareVersions(text, text)) FUZZ_CHECK(*c == 0);

    // Only a 64-bit x86-64 ELF head without an interpreter passes.
    if (staticLinuxX86_64Problem(text).empty()) {
        FUZZ_CHECK(size >= 64 && text.substr(0, 4) == "\x7f" "ELF" && text[4] == 2 && text[18] == 62 && text[19] == 0);
    }
    return 0;
}
