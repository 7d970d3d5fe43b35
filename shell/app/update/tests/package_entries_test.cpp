/*
 * Runs tables of names and entry lists through the two checks a package must pass before it is
 * unpacked, with no archive or disk involved. normalisedEntryPath reduces a path to its plain
 * relative form or refuses it, and entriesProblem judges a whole list, answering with an empty
 * text when it has no objection. The order inside a list matters: a hard link needs its file
 * listed before it, while a symlink may point to a later entry.
 */
#include <gtest/gtest.h>

#include "shell/app/update/package_entries.hpp"

namespace zembu::shell::update {
namespace {

TEST(PackageEntries, NormalisesPaths) {
    struct Row {
        const char* path;
        const char* want;  // nullptr: refused
    };
    // An empty result and a refusal are different answers: "." and "./" name the folder itself and
    // give "", while an empty path is refused. A dot-dot component is refused even where it would
    // stay inside, as in a/../b, but "..foo" and "..." are ordinary names. A backslash is an
    // ordinary character too, so a\..\b is one name and stays as it is.
    const Row rows[] = {
        {"zembu-desktop", "zembu-desktop"}, {"./zembu-desktop", "zembu-desktop"}, {"a//b/./c/", "a/b/c"},
        {".", ""},  {"./", ""},  {"/etc/passwd", nullptr}, {"../x", nullptr}, {"a/../b", nullptr},
        {"a/..", nullptr}, {"", nullptr}, {"..foo/x", "..foo/x"}, {"a/...", "a/..."}, {"//a", nullptr},
        {"./../a", nullptr}, {"a/./..", nullptr}, {"a\\..\\b", "a\\..\\b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto got = normalisedEntryPath(r.path);
        if (!r.want) {
            EXPECT_FALSE(got.has_value());
        } else {
            // Must stop here on failure, because the next line reads the optional's value.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, r.want);
        }
    }
}

// Symlink targets count from the folder that holds the link: bin/z to ../lib/libz.so lands on
// lib/libz.so, while lib/up to ../../x climbs one level above the root. A target that goes down
// and then up, such as lib/.., is refused although by its text it ends at the root.
TEST(PackageEntries, KeepsEveryEntryInsideTheFolder) {
    // The default mode has no set-id bits; the rows that test those bits pass 04755 or 02755.
    auto file = [](std::string path, unsigned mode = 0644) {
        return PackageEntry{std::move(path), EntryType::file, "", mode, 1};
    };
    auto dir = [](std::string path) { return PackageEntry{std::move(path), EntryType::directory, "", 0755, 0}; };
    auto symlink = [](std::string path, std::string target) {
        return PackageEntry{std::move(path), EntryType::symlink, std::move(target), 0777, 0};
    };
    auto hardlink = [](std::string path, std::string target) {
        return PackageEntry{std::move(path), EntryType::hardlink, std::move(target), 0644, 0};
    };
    struct Row {
        const char* name;
        std::vector<PackageEntry> entries;
        const char* error;  // "" for a safe package
    };
    // Writing below a symlink is refused whichever of the two comes first, and even when the link
    // points inside the folder. A directory may be listed again as a directory, but a file listed
    // twice, or a name that changes its kind, is an error. Names are compared in normalised form,
    // so a/b and a//b/ are the same file. The set-id check covers directories and symlinks as well
    // as files.
    const Row rows[] = {
        {"plain folder", {dir("./"), file("./zembu-desktop", 0755), dir("lib"), file("lib/x.so")}, ""},
        {"links inside", {dir("lib"), file("lib/libz.so.1.2"), symlink("lib/libz.so", "libz.so.1.2"),
                          symlink("bin/z", "../lib/libz.so"), hardlink("copy", "lib/libz.so.1.2")}, ""},
        {"repeated directory", {dir("lib"), dir("lib/")}, ""},
        {"absolute path", {file("/usr/bin/zembu-desktop")}, "outside its folder"},
        {"dot-dot path", {file("../zembu-desktop")}, "outside its folder"},
        {"dot-dot inside", {file("lib/../../x")}, "outside its folder"},
        {"root as a file", {file("./")}, "without a name"},
        {"absolute symlink", {symlink("etc", "/etc")}, "symlink pointing outside"},
        {"symlink climbing out", {symlink("lib/up", "../../x")}, "symlink pointing outside"},
        {"symlink climbing after a name", {symlink("a", "lib/../..")}, "symlink pointing outside"},
        {"symlink through a name then up", {symlink("a", "lib/..")}, "symlink pointing outside"},
        {"empty symlink", {symlink("a", "")}, "symlink pointing outside"},
        {"write through a symlink", {dir("real"), symlink("link", "real"), file("link/x")}, "through a symlink"},
        {"write through a later symlink", {file("link/x"), symlink("link", "real")}, "through a symlink"},
        {"hard link outside", {hardlink("p", "/etc/passwd")}, "hard link"},
        {"hard link climbing", {hardlink("p", "../x")}, "hard link"},
        {"hard link to nothing before it", {hardlink("p", "later"), file("later")}, "hard link"},
        {"hard link through a symlink", {symlink("l", "d"), dir("d"), file("d/f"), hardlink("p", "l/f")}, "hard link"},
        {"hard link to a directory", {dir("d"), hardlink("p", "d")}, "hard link"},
        {"same file twice", {file("a"), file("./a")}, "twice"},
        {"symlink replacing a file", {file("a"), symlink("a", "b")}, "twice"},
        {"directory replacing a file", {file("a"), dir("a")}, "twice"},
        {"setuid file", {file("zembu-desktop", 04755)}, "set-id"},
        {"setgid file", {file("zembu-desktop", 02755)}, "set-id"},
        {"no entries", {}, ""},
        {"links to the folder itself", {dir("lib"), symlink("lib/up", ".."), symlink("self", ".")}, ""},
        {"symlink to a later entry", {symlink("z", "lib/libz.so"), dir("lib"), file("lib/libz.so")}, ""},
        {"write through a symlink to the folder", {symlink("lib", "."), file("lib/zembu-desktop")}, "through a symlink"},
        {"write deep through a symlink", {dir("d"), symlink("d/l", "."), file("d/l/x/y")}, "through a symlink"},
        {"absolute symlink spelled twice", {symlink("etc", "//etc")}, "symlink pointing outside"},
        {"symlink up from the root", {symlink("up", "..")}, "symlink pointing outside"},
        {"symlink up past a dot", {symlink("lib/up", "./../..")}, "symlink pointing outside"},
        {"empty path", {file("")}, "outside its folder"},
        {"hard link to itself", {hardlink("p", "p")}, "hard link"},
        {"hard link to the folder", {hardlink("p", ".")}, "hard link"},
        {"hard link to a symlink's folder", {symlink("l", "."), hardlink("p", "l/x")}, "hard link"},
        {"same file spelled twice", {dir("a"), file("a/b"), file("a//b/")}, "twice"},
        {"symlink replacing a directory", {dir("a"), symlink("a", "b")}, "twice"},
        {"setuid directory", {PackageEntry{"d", EntryType::directory, "", 04755, 0}}, "set-id"},
        {"setid symlink", {PackageEntry{"l", EntryType::symlink, "x", 06777, 0}}, "set-id"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = entriesProblem(r.entries);
        // An accepted package needs an exact comparison: an empty string is found in every text,
        // so the substring check below would pass for any answer.
        if (*r.error == '\0') {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(r.error), std::string::npos) << got;
        }
    }
}

}  // namespace
}  // namespace zembu::shell::update
