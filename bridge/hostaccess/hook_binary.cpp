/*
 * Judges whether a file's leading bytes belong to a static x86-64 Linux program, and extracts and
 * orders version strings. The ELF check tests one header field after another and returns the first
 * problem as text, an empty string meaning none. For versions, both the extraction and the
 * comparison rely on the same parser, so whatever is extracted can also be compared. Parsed
 * versions hold views into the strings they came from and must not outlive them.
 */
#include "hostaccess/hook_binary.hpp"

#include <cstdint>
#include <vector>

#include "common/text.hpp"

namespace zembu::bridge {

namespace {

// Goes from the highest byte down: bytes 3E 00 with width 2 give 0x003E, or 62. There is no bounds
// check, so callers must first make sure that `at + width` lies inside `bytes`.
std::uint64_t readLittle(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

constexpr std::uint32_t ptInterp = 3;
constexpr std::uint16_t emX86_64 = 62;

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Yields at least one piece, and empty pieces are kept: "1..2" gives "1", "" and "2", so callers
// can refuse the gap.
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Numbers compare by value whatever their length ("10" after "9").
int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer number is the larger, and at equal length text order is
    // numeric order: "007" against "10" becomes "7" against "10", which is less. Nothing is
    // converted to an integer, so long numbers cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

struct Version {
    std::vector<std::string_view> core;  // numbers
    std::vector<std::string_view> pre;   // empty: a release
};

bool identifiers(std::string_view s) {
    for (auto p : splitDots(s)) {
        if (p.empty()) return false;
        for (char c : p)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    return true;
}

std::optional<Version> parseVersion(std::string_view v) {
    // Build metadata must be well formed, and then counts for nothing.
    if (auto plus = v.find('+'); plus != std::string_view::npos) {
        if (!identifiers(v.substr(plus + 1))) return std::nullopt;
        v = v.substr(0, plus);
    }
    Version out;
    // Searched only after the build metadata is gone, so the dash in "1.0.0+a-b" does not start a
    // pre-release. Only the first dash separates; "1.0.0-rc-1" has the pre-release "rc-1".
    auto dash = v.find('-');
    out.core = splitDots(v.substr(0, dash));
    // Two to four numbers are accepted; compareVersions treats the absent ones as zero.
    if (out.core.size() < 2 || out.core.size() > 4) return std::nullopt;
    for (auto p : out.core)
        if (!allDigits(p)) return std::nullopt;
    if (dash != std::string_view::npos) {
        if (!identifiers(v.substr(dash + 1))) return std::nullopt;
        out.pre = splitDots(v.substr(dash + 1));
    }
    return out;
}

}  // namespace

std::string staticLinuxX86_64Problem(std::string_view head) {
    // An ELF64 header is 64 bytes, so this check covers the fixed offsets read below. The literal
    // is split because E is a hex digit and would otherwise join the \x7f escape.
    if (head.size() < 64 || head.substr(0, 4) != "\x7f" "ELF") return "not an ELF program";
    if (head[4] != 2) return "not a 64-bit program";
    if (head[5] != 1) return "not a little-endian program";
    const auto osAbi = static_cast<unsigned char>(head[7]);
    // 0 is the generic System V ABI, which Linux programs commonly carry, and 3 is the Linux one.
    if (osAbi != 0 && osAbi != 3) return "not a Linux program";
    const auto type = readLittle(head, 16, 2);
    // 2 is a fixed-address executable. 3 is a shared object, the type that position-independent
    // executables also have.
    if (type != 2 && type != 3) return "not a program (ELF type " + std::to_string(type) + ")";
    const auto machine = readLittle(head, 18, 2);
    if (machine != emX86_64) return "built for another processor (ELF machine " + std::to_string(machine) + ")";
    const std::uint64_t phoff = readLittle(head, 32, 8);
    const std::uint64_t phentsize = readLittle(head, 54, 2);
    const std::uint64_t phnum = readLittle(head, 56, 2);
    // Comparing against the remaining size avoids an addition that a huge `phoff` could overflow,
    // and the product of two 16-bit fields fits in 64 bits. An entry of at least 56 bytes covers
    // the reads at offsets 8 and 32 in the loop.
    if (phnum == 0 || phentsize < 56 || phoff > head.size() || phnum * phentsize > head.size() - phoff)
        return "its program headers are missing or out of place";
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::size_t at = static_cast<std::size_t>(phoff + i * phentsize);
        if (readLittle(head, at, 4) != ptInterp) continue;
        std::string interpreter;
        const std::uint64_t off = readLittle(head, at + 8, 8);
        const std::uint64_t size = readLittle(head, at + 32, 8);
        // The path only enriches the message: when it lies outside `head` the program still counts
        // as dynamically linked, just without the loader's name.
        if (off < head.size() && size <= head.size() - off) {
            interpreter = std::string(head.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(size)));
            interpreter = interpreter.substr(0, interpreter.find('\0'));
        }
        return "dynamically linked" + (interpreter.empty() ? std::string() : " (loaded by " + interpreter + ")");
    }
    return "";
}

std::optional<std::string> hookVersionFrom(std::string_view output) {
    std::string_view line = trimSpace(output.substr(0, output.find('\n')));
    constexpr std::string_view name = "zembu-hook ";
    if (!line.starts_with(name)) return std::nullopt;
    std::string_view v = trimSpace(line.substr(name.size()));
    if (!parseVersion(v)) return std::nullopt;
    return std::string(v);
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto va = parseVersion(a), vb = parseVersion(b);
    if (!va || !vb) return std::nullopt;
    const std::size_t n = std::max(va->core.size(), vb->core.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing numbers count as zero, so "1.2" and "1.2.0" are equal.
        const std::string_view x = i < va->core.size() ? va->core[i] : "0";
        const std::string_view y = i < vb->core.size() ? vb->core[i] : "0";
        if (int c = compareNumbers(x, y); c != 0) return c;
    }
    // Reached with equal numbers. If at least one side is a release the answer is settled here:
    // 1.0.0 is newer than 1.0.0-rc, and two releases are equal.
    if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
        const auto x = va->pre[i], y = vb->pre[i];
        const bool xn = allDigits(x), yn = allDigits(y);
        int c = 0;
        // Numeric identifiers compare by value, so rc.9 comes before rc.10; two words compare byte
        // by byte.
        if (xn && yn) c = compareNumbers(x, y);
        else if (xn != yn) c = xn ? -1 : 1;  // numbers before words
        else c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
        if (c != 0) return c;
    }
    if (va->pre.size() == vb->pre.size()) return 0;
    // All shared identifiers are equal, so the longer list is the newer: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

}  // namespace zembu::bridge
