// The desktop URL override and the same-origin test behind the page trust
// rule: an accepted override is a normalised URL that reads back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/uri.hpp"
#include "fuzz_check.hpp"
#include "shell/app/core/desktop_url.hpp"

using namespace zembu::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string a = in.ConsumeRandomLengthString(128);
    const std::string b = in.ConsumeRandomLengthString(128);

    const bool parses = zembu::parseUri(a).has_value();
    FUZZ_CHECK(sameOrigin(a, a) == parses);
    FUZZ_CHECK(sameOrigin(a, b) == sameOrigin(b, a));
    (void)isPackedAssetOrigin(a);

    // Values the rule rejects are reported on standard error and remembered
    // once each, which would flood a fuzzing run; those are left out here.
    auto parsed = zembu::parseUri(a);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return 0;
    const std::vector<std::string> args = in.ConsumeBool() ? std::vector<std::string>{"--url=" + a}
                                                           : std::vector<std::string>{"--url", a};
    const auto url = desktopUrlOverride(args, in.ConsumeBool() ? b.c_str() : nullptr);
    FUZZ_CHECK(url.has_value());
    FUZZ_CHECK(sameOrigin(*url, a));
    auto again = zembu::parseUri(*url);
    FUZZ_CHECK(again && again->has_authority() && !again->encoded_path().empty());
    FUZZ_CHECK(desktopUrlOverride({}, url->c_str()) == url);
    return 0;
}
