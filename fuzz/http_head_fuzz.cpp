// The embedded server's head reader as it runs per connection: the blank
// line found across reads, the request line, the path, and the file answer
// from the compiled-in web client.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/uri.hpp"
#include "fuzz_check.hpp"
#include "shell/embedded_server/http_head.hpp"
#include "shell/embedded_server/static_files.hpp"
#include "web_client_tree.hpp"

using namespace zembu::shell;

namespace {

// Compares whole segments against every spelling of "." and ".." with either dot percent-encoded
// in either case: "/a/%2E./b" matches, "/a/.b" does not. The path must not be empty, since
// substr(1) would throw; checkDotSegments tests for the leading slash first.
bool hasDotSegment(std::string_view path) {
    std::string_view rest = path.substr(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view s = rest.substr(0, slash);
        if (s == "." || s == ".." || s == "%2e" || s == "%2E" || s == ".%2e" || s == ".%2E" || s == "%2e." ||
            s == "%2E." || s == "%2e%2e" || s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e")
            return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

// Removal must be idempotent and never lengthen the path. A path without a leading slash has to
// come back untouched.
void checkDotSegments(std::string_view path) {
    const std::string out = http::removeDotSegments(path);
    FUZZ_CHECK(http::removeDotSegments(out) == out);
    FUZZ_CHECK(out.size() <= path.size());
    if (!path.starts_with('/')) {
        FUZZ_CHECK(out == path);
        return;
    }
    FUZZ_CHECK(out.starts_with('/'));
    FUZZ_CHECK(!hasDotSegment(out));
}

void checkAnswer(std::string_view path) {
    const FileAnswer a = serveFile(webClientTree, path);
    FUZZ_CHECK(a.status == 200 || a.status == 404);
    if (a.status != 200) return;
    // A 200 answer is the bytes of a file the tree holds, never a folder's.
    bool held = false;
    // Compares addresses as well as sizes, so the body must be a view of the tree's own storage; a
    // copy with equal bytes would not count.
    for (const auto& e : webClientTree.entries)
        if (!e.directory && e.data.data() == a.body.data() && e.data.size() == a.body.size()) held = true;
    FUZZ_CHECK(held);
    std::string_view rel = path;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    // Whatever was served, the requested path must hold no ".." segment at its start, middle or
    // end once the leading slashes are gone.
    FUZZ_CHECK(rel.find("../") != 0 && rel != ".." && rel.find("/../") == std::string_view::npos &&
               !rel.ends_with("/.."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t pieces = in.ConsumeIntegralInRange<std::size_t>(1, 16);
    std::string buf;
    std::size_t headEnd = std::string::npos;
    const std::string all = [&] {
        std::string copy = in.ConsumeRemainingBytesAsString();
        return copy;
    }();
    // The expected answer from one search over all the bytes: the offset just past the blank line,
    // so "GET / HTTP/1.1\r\n\r\n" gives 18.
    const std::size_t want = [&] {
        const std::size_t at = all.find("\r\n\r\n");
        return at == std::string::npos ? at : at + 4;
    }();

    // The bytes arrive in reads of varied sizes; the head ends where a
    // search of the whole buffer says, whatever the split.
    std::size_t step = pieces == 1 ? all.size() : all.size() / pieces + 1;
    // With 100 bytes and 16 pieces the step is 7, which makes up to 15 reads; append clamps the
    // last one to what is left.
    for (std::size_t off = 0; off < all.size() && headEnd == std::string::npos; off += step) {
        // Taken before the append, this tells findHeadEnd where the new bytes begin. The blank
        // line may straddle two reads, so a search starting exactly there would miss it and fail
        // the comparison with `want`.
        const std::size_t scanned = buf.size();
        buf.append(all, off, step);
        if (buf.size() >= 4) headEnd = http::findHeadEnd(buf, scanned);
    }
    if (headEnd == std::string::npos) {
        FUZZ_CHECK(want == std::string::npos);
        // Without a head there is no target to parse, so the raw bytes serve as a path instead.
        checkDotSegments(all);
        return 0;
    }
    FUZZ_CHECK(headEnd == want);

    const std::string_view head = std::string_view(buf).substr(0, headEnd);
    if (!zembu::isValidUtf8(head)) return 0;
    const auto line = http::parseRequestLine(head);
    const std::string_view first = head.substr(0, head.find('\n'));
    for (std::string_view word : {line.method, line.target}) {
        // Both words must be views into the first line, not copies or text from a later header.
        // Empty words are exempt because their pointer may lie anywhere.
        FUZZ_CHECK(word.empty() || (word.data() >= first.data() && word.data() + word.size() <= first.data() + first.size()));
        for (char c : word) FUZZ_CHECK(!zembu::isAsciiSpace(c));
    }
    if (line.method.empty()) FUZZ_CHECK(line.target.empty());

    const std::string path = http::requestPath(line.target);
    if (line.target.starts_with('/')) {
        // A target starting with a slash keeps its dot segments here; only an absolute URL must
        // come back with them already removed.
        FUZZ_CHECK(path == line.target.substr(0, line.target.find('?')));
    } else if (auto parsed = zembu::parseUri(line.target); parsed && parsed->has_authority()) {
        FUZZ_CHECK(path.starts_with('/'));
        FUZZ_CHECK(http::removeDotSegments(path) == path);
    }
    checkDotSegments(path);
    checkAnswer(path);

    http::forEachHeader(head, [&](std::string_view name, std::string_view value, std::string_view whole) {
        FUZZ_CHECK(whole.find('\n') == std::string_view::npos && whole.find(':') != std::string_view::npos);
        FUZZ_CHECK(zembu::trimSpace(name) == name && zembu::trimSpace(value) == value);
        // The name ends at the first colon, so "Host: a:80" splits into "Host" and "a:80".
        FUZZ_CHECK(name.find(':') == std::string_view::npos);
    });
    return 0;
}
