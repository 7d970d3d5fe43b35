// splitTarget, percentDecode, formDecode and firstQueryValue on request
// targets as browsers send them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "gatewayapi/request_target.hpp"

using namespace zembu::bridge;

namespace {

// An empty part passes wherever it points, since an empty view need not carry a pointer into the
// target. A non-empty part must lie wholly within the target's own bytes, so a view of some
// temporary copy fails here.
bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkSplit(std::string_view target) {
    const TargetParts parts = splitTarget(target);
    FUZZ_CHECK(inside(parts.path, target) && inside(parts.query, target));
    FUZZ_CHECK(parts.path.find('?') == std::string_view::npos);
    FUZZ_CHECK(parts.path.find('#') == std::string_view::npos && parts.query.find('#') == std::string_view::npos);
    // Only targets that start with '/' are put back together. For "/a?b=1#c" the text before the
    // fragment is "/a?b=1", and the parts "/a" and "b=1" must rejoin to exactly that. hasQuery is
    // looked up in the target because "/a" and "/a?" both have an empty query but differ in the
    // '?'.
    if (target.starts_with('/')) {
        const std::string_view noFragment = target.substr(0, target.find('#'));
        const bool hasQuery = noFragment.find('?') != std::string_view::npos;
        const std::string joined = std::string(parts.path) + (hasQuery ? "?" : "") + std::string(parts.query);
        FUZZ_CHECK(joined == noFragment);
    }
}

void checkDecode(std::string_view s) {
    const std::string plain = percentDecode(s);
    const std::string form = formDecode(s);
    // Decoding can only shrink its input, and '+' to space swaps one byte for one, so both
    // decoders must give the same length.
    FUZZ_CHECK(plain.size() <= s.size() && form.size() == plain.size());
    if (s.find('%') == std::string_view::npos) FUZZ_CHECK(plain == s);
    // Plus signs are replaced before decoding, so only a literal '+' becomes a space: "a+b%2Bc"
    // must give "a b+c". Replacing them afterwards would also turn the decoded "%2B" into a space.
    std::string spaced(s);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    FUZZ_CHECK(form == percentDecode(spaced));
}

// Every byte written as %XX, hex digits in either case.
std::string encodeAll(std::string_view s, FuzzedDataProvider& in) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for bytes from 0x80 up, which as a signed char would give a
    // negative index. Byte 0xE9 picks digits 14 and 9, giving "%E9" or "%e9".
    for (unsigned char c : s) {
        const char* digits = in.ConsumeBool() ? upper : lower;
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Form encoding that leaves letters and digits as they are (and, when
// asked, writes a space as '+').
std::string formEncode(std::string_view s, FuzzedDataProvider& in) {
    std::string out;
    for (char c : s) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) out += c;
        else if (c == ' ' && in.ConsumeBool()) out += '+';
        else out += encodeAll(std::string_view(&c, 1), in);
    }
    return out;
}

// Builds a query string from known pairs, works out the expected answer from the pairs themselves,
// and compares it with what firstQueryValue finds in the text.
void checkQuery(FuzzedDataProvider& in) {
    struct Pair {
        std::string name, value;
        bool withEquals;
    };
    std::vector<Pair> pairs;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    std::string raw;
    for (std::size_t i = 0; i < count; ++i) {
        Pair p{in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(16), in.ConsumeBool()};
        // Without '=' the value is never written to raw, so the answer expected for that name is
        // an empty string, not a missing value.
        if (!p.withEquals) p.value.clear();
        if (i) raw += '&';
        raw += formEncode(p.name, in);
        if (p.withEquals) raw += '=' + formEncode(p.value, in);
        pairs.push_back(std::move(p));
    }
    // Either a name that is in the list, to make hits likely, or a random one. The check for an
    // empty list keeps size() - 1 from wrapping around.
    const std::string key = in.ConsumeBool() && !pairs.empty()
                                ? pairs[in.ConsumeIntegralInRange<std::size_t>(0, pairs.size() - 1)].name
                                : in.ConsumeRandomLengthString(8);
    std::optional<std::string> want;
    for (const auto& p : pairs) {
        // An empty pair ("&&") names nothing, not even the empty name.
        if (p.name.empty() && !p.withEquals) continue;
        // The first match wins: "a=1&a=2" asked for "a" gives "1". If no name matches, want stays
        // empty and the lookup must find nothing.
        if (p.name == key) {
            want = p.value;
            break;
        }
    }
    FUZZ_CHECK(firstQueryValue(raw, key) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    checkSplit(whole);
    checkDecode(whole);
    const TargetParts parts = splitTarget(whole);
    checkDecode(parts.path);
    (void)firstQueryValue(parts.query, "host");
    (void)firstQueryValue(parts.query, "");

    // The same bytes are used a second time, now as a source of choices for building encoded text
    // whose plain form is known.
    FuzzedDataProvider in(data, size);
    const std::string bytes = in.ConsumeRandomLengthString(64);
    FUZZ_CHECK(percentDecode(encodeAll(bytes, in)) == bytes);
    FUZZ_CHECK(formDecode(encodeAll(bytes, in)) == bytes);
    FUZZ_CHECK(formDecode(formEncode(bytes, in)) == bytes);
    checkQuery(in);
    return 0;
}
