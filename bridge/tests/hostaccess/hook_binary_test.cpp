/*
 * Checks how a zembu-hook binary is judged: by the head of its file and by the version it prints.
 * Synthetic ELF heads are described by Elf, turned into bytes by head() and passed to
 * staticLinuxX86_64Problem, which returns an empty text for a usable program and otherwise the
 * reason against it. Real programs then go through the same check. The last test reads versions
 * out of program output with hookVersionFrom and orders them with compareVersions.
 */
#include "hostaccess/hook_binary.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/whole_file.hpp"

namespace zembu::bridge {
namespace {

// An ELF head: the file header and `phnum` program headers right after it.
struct Elf {
    // The defaults describe a file that qualifies: 64-bit, little-endian, an executable (type 2)
    // for x86-64 (machine 62). Each test case changes only the field it is about.
    char cls = 2, data = 1, osAbi = 0;
    std::uint16_t type = 2, machine = 62;
    std::vector<std::uint32_t> segments{1};  // program header types; 3 is the interpreter
    std::string interpreter = "/lib64/ld-linux-x86-64.so.2";
    // Only the size stated in the header. head() still spaces the entries 56 bytes apart, so
    // changing this makes the header disagree with the layout.
    std::uint16_t phentsize = 56;
};

// Writes the lowest byte first: 183 in two bytes becomes b7 00. The string must already reach at +
// width, since nothing is grown here.
void putLittle(std::string& s, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string head(const Elf& e) {
    // 64 bytes of file header plus 56 for each program header, zero-filled so that unset fields
    // read as 0. Three segments give 232 bytes.
    std::string s(64 + e.segments.size() * 56, '\0');
    // The literal is split because 'E' is a hex digit and would otherwise become part of the \x7f
    // escape.
    s.replace(0, 4, "\x7f" "ELF");
    s[4] = e.cls, s[5] = e.data, s[6] = 1, s[7] = e.osAbi;
    putLittle(s, 16, e.type, 2);
    putLittle(s, 18, e.machine, 2);
    // The program header table starts at offset 64, directly behind the file header.
    putLittle(s, 32, 64, 8);
    putLittle(s, 54, e.phentsize, 2);
    putLittle(s, 56, e.segments.size(), 2);
    for (std::size_t i = 0; i < e.segments.size(); ++i) {
        const std::size_t at = 64 + i * 56;
        putLittle(s, at, e.segments[i], 4);
        if (e.segments[i] == 3) {
            // The interpreter's path is appended after this loop, so s.size() is still the offset
            // where it will begin, 232 for three segments. The length below counts the closing
            // NUL: 27 characters give 28.
            putLittle(s, at + 8, s.size(), 8);
            putLittle(s, at + 32, e.interpreter.size() + 1, 8);
        }
    }
    for (std::uint32_t t : e.segments)
        if (t == 3) s += e.interpreter + '\0';
    return s;
}

TEST(HookBinary, OnlyStaticLinuxX86_64ProgramsQualify) {
    struct Row {
        std::string name;
        std::string bytes;
        std::string problem;
    };
    Elf staticPie;
    // Type 3 is a shared object, which is also how position-independent programs are marked. What
    // makes one dynamic here is an interpreter segment, and this one has none.
    staticPie.type = 3;
    Elf dynamic;
    // The interpreter comes second, so looking at the first entry alone would miss it.
    dynamic.segments = {6, 3, 1};
    Elf arm;
    arm.machine = 183;
    Elf bits32;
    bits32.cls = 1;
    Elf bigEndian;
    bigEndian.data = 2;
    Elf freebsd;
    freebsd.osAbi = 9;
    Elf object;
    object.type = 1;
    Elf gnu;
    gnu.osAbi = 3;
    Elf noHeaders;
    noHeaders.segments = {};
    Elf shortEntries;
    shortEntries.phentsize = 32;
    std::string cut = head(dynamic);
    // Leaves the file header and one program header, 120 bytes, while the header still promises
    // three.
    cut.resize(64 + 56);
    const Row rows[] = {
        {"static", head(Elf{}), ""},
        {"static, GNU/Linux ABI", head(gnu), ""},
        {"static PIE", head(staticPie), ""},
        {"dynamic", head(dynamic), "dynamically linked (loaded by /lib64/ld-linux-x86-64.so.2)"},
        {"aarch64", head(arm), "built for another processor (ELF machine 183)"},
        {"32-bit", head(bits32), "not a 64-bit program"},
        {"big-endian", head(bigEndian), "not a little-endian program"},
        {"FreeBSD", head(freebsd), "not a Linux program"},
        {"relocatable object", head(object), "not a program (ELF type 1)"},
        {"no program headers", head(noHeaders), "its program headers are missing or out of place"},
        {"short program headers", head(shortEntries), "its program headers are missing or out of place"},
        {"headers cut short", cut, "its program headers are missing or out of place"},
        {"a script", "#!/bin/sh\necho zembu-hook 9.9.9\n" + std::string(64, ' '), "not an ELF program"},
        {"empty", "", "not an ELF program"},
        {"only the magic", "\x7f" "ELF", "not an ELF program"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(staticLinuxX86_64Problem(r.bytes), r.problem);
    }
}

TEST(HookBinary, RealPrograms) {
    // Only the first elfHeadBytes are read, so the check must find the interpreter within them.
    const FileBytes sh = readWholeFile("/bin/sh", {.maxBytes = elfHeadBytes});
    ASSERT_EQ(sh.error, 0);
    EXPECT_TRUE(staticLinuxX86_64Problem(sh.bytes).starts_with("dynamically linked")) << staticLinuxX86_64Problem(sh.bytes);
    const std::string linked = std::string(ZEMBU_BINARY_DIR) + "/bin/zembu-hook-static";
    // The skip comes after the /bin/sh checks, so those run in every build.
    if (!std::filesystem::exists(linked)) GTEST_SKIP() << "this build links no zembu-hook-static";
    const FileBytes hook = readWholeFile(linked, {.maxBytes = elfHeadBytes});
    ASSERT_EQ(hook.error, 0);
    EXPECT_EQ(staticLinuxX86_64Problem(hook.bytes), "");
}

TEST(HookBinary, VersionsAreReadAndOrdered) {
    struct Said {
        std::string output;
        // Empty when the output is not a version answer. The first line, with outer spaces
        // trimmed, must be exactly the program name and one well-formed version; later lines are
        // ignored.
        std::optional<std::string> version;
    } said[] = {
        {"zembu-hook 0.1.0\n", "0.1.0"},
        {"zembu-hook 1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
        {"  zembu-hook 2.0  \nmore", "2.0"},
        {"zembu-hook\n", std::nullopt},
        {"zembu-hook 0.1.0 extra", std::nullopt},
        {"zembu-hook 0.1.0+a b", std::nullopt},
        {"zembu-hook 0.1.0+", std::nullopt},
        {"zembu 0.1.0", std::nullopt},
        {"zembu-hook: error while loading shared libraries: libre2.so.9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& s : said) {
        SCOPED_TRACE(s.output);
        EXPECT_EQ(hookVersionFrom(s.output), s.version);
    }
    // Number parts compare as numbers, so 0.10.0 is above 0.9.9, and a missing third part counts
    // as 0. A pre-release sorts below its release, numeric identifiers sort below words, and
    // anything after '+' is ignored. `sign` is empty when either text is no valid version, such as
    // a lone "1".
    struct Order {
        std::string a, b;
        std::optional<int> sign;
    } orders[] = {
        {"0.1.0", "0.1.0", 0},
        {"0.1.0", "0.2.0", -1},
        {"0.10.0", "0.9.9", 1},
        {"1.0", "1.0.0", 0},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0-alpha", "1.0.0-1", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0+a", "1.0.0+b", 0},
        {"007.0.0", "7.0.0", 0},
        {"1", "1.0.0", std::nullopt},
        {"1.x.0", "1.0.0", std::nullopt},
        {"1.0.0-", "1.0.0", std::nullopt},
        {"", "1.0.0", std::nullopt},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(o.a + " vs " + o.b);
        auto got = compareVersions(o.a, o.b);
        if (!o.sign) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        // Only the sign of the result is relied on, so it is reduced to -1, 0 or 1 first.
        EXPECT_EQ(*got < 0 ? -1 : (*got > 0 ? 1 : 0), *o.sign);
        // Swapping the arguments must flip the sign, which catches a rule applied to one side
        // only.
        auto back = compareVersions(o.b, o.a);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back < 0 ? -1 : (*back > 0 ? 1 : 0), -*o.sign);
    }
}

}  // namespace
}  // namespace zembu::bridge
