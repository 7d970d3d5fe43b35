// What lsof, ps, the user's ssh config and tailscale print, read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "hostaccess/tunnel_parse.hpp"

using namespace zembu::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // FuzzedDataProvider takes integers from the end of the input, so the last byte picks the
    // parser and everything before it is the text. An example input for one case needs its choice
    // at the end.
    const int which = in.ConsumeIntegralInRange(0, 4);
    const std::string text = in.ConsumeRemainingBytesAsString();
    switch (which) {
        case 0:
            // Zero never stands for an unknown process or port here: a line without a usable one
            // must not be listed at all.
            for (const ListeningPort& l : parseLsofListening(text)) FUZZ_CHECK(l.pid > 0 && l.port > 0);
            break;
        case 1:
            for (const auto& [pid, command] : parsePsCommandLines(text)) {
                FUZZ_CHECK(pid > 0);
                // Each command belongs to one line of the listing, so a newline would mean two
                // processes had been run together.
                FUZZ_CHECK(command.find('\n') == std::string::npos);
            }
            break;
        case 2: {
            for (const auto& [host, alias] : parseSshConfigNames(text)) FUZZ_CHECK(!host.empty() && !alias.empty());
            // Names that are no patterns, each once; values only as given.
            std::set<std::string> names;
            for (const SshConfigAlias& a : parseSshConfigAliases(text)) {
                FUZZ_CHECK(!a.name.empty() && a.name.find_first_of("*?!") == std::string::npos);
                // insert reports false for a name already in the set, so an alias listed twice
                // fails.
                FUZZ_CHECK(names.insert(a.name).second);
                // Host name, user and port may each be absent, but one that is present must not be
                // empty.
                for (const auto* v : {&a.hostName, &a.user, &a.port}) FUZZ_CHECK(!*v || !(*v)->empty());
            }
            break;
        }
        case 3:
            for (const auto& [key, name] : parseTailscaleNames(text)) FUZZ_CHECK(!key.empty() && !name.empty());
            break;
        // Choice 4. Any text is allowed, so the target may come out empty, but it must hold no
        // blank, tab or newline, and the host part can't be longer than the text it was taken
        // from.
        default: {
            const std::string target = sshTunnelTarget(text);
            FUZZ_CHECK(target.find_first_of(" \t\n") == std::string::npos);
            const std::string host = sshTargetHostPart(text);
            FUZZ_CHECK(host.size() <= text.size());
        }
    }
    return 0;
}
