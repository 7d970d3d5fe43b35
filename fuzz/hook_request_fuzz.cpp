// What reaches the host daemon from outside: any local client's Host and
// Origin headers, and what a tmux server prints for the session listing.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <string>

#include "front/request_origin.hpp"
#include "fuzz_check.hpp"
#include "listing/pane_listing.hpp"

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case: "LOCALHOST:80" matches
// "localhost:". The cast matters because std::tolower is undefined for negative char values.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first choice sends the input either to the origin check or to the listing parser, so one
    // run exercises one of them.
    if (in.ConsumeBool()) {
        const unsigned short port = in.ConsumeIntegral<unsigned short>();
        const bool withOrigin = in.ConsumeBool();
        const std::string host = in.ConsumeRandomLengthString(256);
        const std::string origin = in.ConsumeRemainingBytesAsString();
        // nullopt stands for a request without an Origin header, which is a different case from an
        // Origin that is present but empty.
        const auto verdict = zembu::hook::checkRequestOrigin(
            host, withOrigin ? std::optional<std::string_view>(origin) : std::nullopt, port);
        // Only acceptance is judged; a refusal passes whatever the headers were.
        if (verdict == zembu::hook::OriginVerdict::allowed) {
            // Only this machine's own names get through.
            FUZZ_CHECK(startsWithIgnoringCase(host, "127.0.0.1:") || startsWithIgnoringCase(host, "localhost:"));
            if (withOrigin)
                FUZZ_CHECK(startsWithIgnoringCase(origin, "http://127.0.0.1:") ||
                           startsWithIgnoringCase(origin, "http://localhost:"));
        }
    } else {
        const auto listing = zembu::hook::parsePaneListing(in.ConsumeRemainingBytesAsString());
        const std::string json = boost::json::serialize(zembu::hook::toJson(listing));
        // Any JSON value serialises to at least one character, so the main test is that arbitrary
        // bytes get through parsing and serialising without a crash or an exception.
        FUZZ_CHECK(!json.empty());
    }
    return 0;
}
