// LineReader over a pipe holding what a child process printed: every line
// comes back whole and in order, ill-formed UTF-8 as an error, then the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "shell/app/boot/line_reader.hpp"

using namespace zembu::shell;
using Status = LineReader::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the read size and whether reads wait with a deadline.
    if (size == 0 || size > 60000) return 0;
    const std::size_t capacity = 1 + (data[0] & 0x3f);
    const bool withDeadline = data[0] & 0x40;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    int fds[2];
    FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
    zembu::UniqueFd readEnd(fds[0]);
    {
        zembu::UniqueFd writeEnd(fds[1]);
        FUZZ_CHECK(::write(writeEnd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    }
    LineReader reader(std::move(readEnd), capacity);

    std::string_view rest = text;
    for (;;) {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (withDeadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto r = reader.readLine(deadline);
        if (rest.empty()) {
            FUZZ_CHECK(r.status == Status::eof);
            return 0;
        }
        const std::size_t lf = rest.find('\n');
        const std::string_view want = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        rest.remove_prefix(want.size());
        if (zembu::isValidUtf8(want)) {
            FUZZ_CHECK(r.status == Status::line && r.text == want);
            std::string_view bare = want;
            if (bare.ends_with('\n')) bare.remove_suffix(1);
            if (bare.ends_with('\r')) bare.remove_suffix(1);
            FUZZ_CHECK(trimLineEnd(r.text) == bare);
        } else {
            FUZZ_CHECK(r.status == Status::error && !r.error.empty());
        }
    }
}
