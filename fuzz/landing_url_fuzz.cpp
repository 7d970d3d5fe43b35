// landingUrl on any settings.json text: the first page is always on the
// embedded server's own origin.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/uri.hpp"
#include "fuzz_check.hpp"
#include "shell/app/core/landing_url.hpp"
#include "shell/app/core/desktop_url.hpp"

using namespace zembu::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* const servers[] = {"http://127.0.0.1:4100/", "http://127.0.0.1:39215", "http://[::1]:8080/x"};
    const std::string server = in.ConsumeBool() ? std::string(servers[in.ConsumeIntegralInRange(0, 2)])
                                                : in.ConsumeRandomLengthString(64);
    std::optional<std::string> settings;
    if (in.ConsumeBool()) settings = in.ConsumeRemainingBytesAsString();

    const std::string url = landingUrl(server, settings);
    if (url == server) return 0;
    FUZZ_CHECK(settings.has_value());
    // The server's own URL is always well formed; others only need not crash.
    if (zembu::parseUri(server)) FUZZ_CHECK(sameOrigin(url, server));
    return 0;
}
