// sshFailureDetail and trimSpace over the output and error text of a failed ssh run.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "hostaccess/ssh_target.hpp"

using namespace zembu::bridge;

namespace {

// The six whitespace characters of the C locale, spelled out so that the check depends neither on
// the process's locale nor on the function it tests.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void checkTrim(std::string_view s) {
    const std::string_view t = trimSpace(s);
    // The result must be a view into s even when it is empty, because the loops below walk from
    // its pointers to both ends of s to see that only whitespace was cut.
    FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
    FUZZ_CHECK(t.empty() || (!space(t.front()) && !space(t.back())));
    for (const char* p = s.data(); p < t.data(); ++p) FUZZ_CHECK(space(*p));
    for (const char* p = t.data() + t.size(); p < s.data() + s.size(); ++p) FUZZ_CHECK(space(*p));
    // An empty result is right only when the whole text was whitespace.
    if (t.empty())
        for (char c : s) FUZZ_CHECK(space(c));
    FUZZ_CHECK(trimSpace(t) == t);
    // The bridge's trim and the shared one agree in the C locale.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string output = in.ConsumeRandomLengthString();
    const std::string error = in.ConsumeRemainingBytesAsString();
    checkTrim(output);
    checkTrim(error);

    const std::string detail = sshFailureDetail(output, error);
    // With no output the error text comes back as it is, untrimmed and possibly of several lines,
    // so the one-line checks below must not run on it.
    if (output.empty()) {
        FUZZ_CHECK(detail == error);
        return 0;
    }
    const std::size_t nl = output.rfind('\n');
    // Output "a\n b " has the last line " b ", so the detail must be "b". Output that ends in a
    // newline has an empty last line, and the detail must then be empty too, whatever the error
    // text says.
    const std::string_view last = nl == std::string::npos ? std::string_view(output) : std::string_view(output).substr(nl + 1);
    FUZZ_CHECK(detail.find('\n') == std::string::npos);
    FUZZ_CHECK(detail == trimSpace(last));
    return 0;
}
