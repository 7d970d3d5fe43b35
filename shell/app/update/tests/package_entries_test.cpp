#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "shell/app/update/package_entries.hpp"

namespace zembu::shell::update {
namespace {

// One ustar header block (plus data blocks), made by hand so that tests can
// write what no well-behaved tar would.
std::string tarEntry(const std::string& name, char type, const std::string& data = "", const std::string& link = "",
                     unsigned mode = 0644) {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", mode);
    std::snprintf(&h[108], 8, "%07o", 1000u);
    std::snprintf(&h[116], 8, "%07o", 1000u);
    std::snprintf(&h[124], 12, "%011zo", data.size());
    std::snprintf(&h[136], 12, "%011o", 0u);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(&h[257], "ustar\0" "00", 8);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    std::string out = h + data;
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

std::string paxRecord(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

std::string endOfArchive() { return std::string(1024, '\0'); }

std::string gzip(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(PackageEntries, NormalisesPaths) {
    struct Row {
        const char* path;
        const char* want;  // nullptr: refused
    };
    const Row rows[] = {
        {"zembu-desktop", "zembu-desktop"}, {"./zembu-desktop", "zembu-desktop"}, {"a//b/./c/", "a/b/c"},
        {".", ""},  {"./", ""},  {"/etc/passwd", nullptr}, {"../x", nullptr}, {"a/../b", nullptr},
        {"a/..", nullptr}, {"", nullptr}, {"..foo/x", "..foo/x"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto got = normalisedEntryPath(r.path);
        if (!r.want) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, r.want);
        }
    }
}

TEST(PackageEntries, ReadsUstarGnuAndPaxNames) {
    const std::string longName = "lib/" + std::string(150, 'n') + "/file";
    std::string tar = tarEntry("./", '5', "", "", 0755) + tarEntry("zembu-desktop", '0', "#!/bin/sh\n", "", 0755) +
                      tarEntry("././@LongLink", 'L', longName + '\0') + tarEntry("short", '0', "x") +
                      tarEntry("PaxHeaders/1", 'x', paxRecord("path", "pax/named") + paxRecord("linkpath", "../zembu-desktop")) +
                      tarEntry("ignored", '2', "", "ignored-target") +
                      tarEntry("pax_global_header", 'g', paxRecord("comment", "abc123")) +
                      tarEntry("hard", '1', "", "zembu-desktop") + endOfArchive();
    auto got = listTarEntries(tar);
    ASSERT_TRUE(std::holds_alternative<std::vector<PackageEntry>>(got)) << std::get<std::string>(got);
    const auto& e = std::get<std::vector<PackageEntry>>(got);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].type, EntryType::directory);
    EXPECT_EQ(e[1].path, "zembu-desktop");
    EXPECT_EQ(e[1].mode, 0755u);
    EXPECT_EQ(e[1].size, 10u);
    EXPECT_EQ(e[2].path, longName);
    EXPECT_EQ(e[3].path, "pax/named");
    EXPECT_EQ(e[3].type, EntryType::symlink);
    EXPECT_EQ(e[3].linkTarget, "../zembu-desktop");
    EXPECT_EQ(e[4].type, EntryType::hardlink);
    EXPECT_EQ(entriesProblem(e), "");
}

TEST(PackageEntries, RefusesDamagedArchives) {
    std::string good = tarEntry("a", '0', "data");
    std::string badSum = good;
    badSum[0] = 'b';
    struct Row {
        const char* name;
        std::string tar;
        const char* error;
    };
    const Row rows[] = {
        {"bad checksum", badSum + endOfArchive(), "bad checksum"},
        {"data cut short", good.substr(0, 514), "runs past its end"},
        {"last block cut short", good.substr(0, 1000), "no end marker"},
        {"no end marker", good, "no end marker"},
        {"device entry", tarEntry("dev", '3') + endOfArchive(), "unsupported entry type '3'"},
        {"fifo entry", tarEntry("fifo", '6') + endOfArchive(), "unsupported entry type '6'"},
        {"sparse entry", tarEntry("s", 'S') + endOfArchive(), "unsupported entry type 'S'"},
        {"global rename", tarEntry("g", 'g', paxRecord("path", "x")) + good + endOfArchive(), "renames every entry"},
        {"bad pax record", tarEntry("p", 'x', "5 a\n") + good + endOfArchive(), "bad pax record"},
        {"dangling long name", tarEntry("././@LongLink", 'L', "x") + endOfArchive(), "no entry after it"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = listTarEntries(r.tar);
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_NE(std::get<std::string>(got).find(r.error), std::string::npos) << std::get<std::string>(got);
    }
}

TEST(PackageEntries, KeepsEveryEntryInsideTheFolder) {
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
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = entriesProblem(r.entries);
        if (*r.error == '\0') {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(r.error), std::string::npos) << got;
        }
    }
}

TEST(PackageEntries, ChecksCompressedPackages) {
    const std::string tar = tarEntry("zembu-desktop", '0', "#!/bin/sh\n", "", 0755) + endOfArchive();
    const std::string gz = gzip(tar);
    auto good = checkPackage(gz, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<std::vector<PackageEntry>>(good)) << std::get<std::string>(good);

    struct Row {
        const char* name;
        std::string bytes;
        std::size_t limit;
        const char* error;
    };
    const Row rows[] = {
        {"truncated", gz.substr(0, gz.size() / 2), 1 << 20, "truncated"},
        {"not gzip", tar, 1 << 20, "not valid gzip"},
        {"trailing bytes", gz + "junk", 1 << 20, "data after its gzip stream"},
        {"too large unpacked", gz, 1000, "unpacks to more than 1000 bytes"},
        {"escaping entry", gzip(tarEntry("../evil", '0', "x") + endOfArchive()), 1 << 20, "outside its folder"},
        {"empty", "", 1 << 20, "truncated"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = checkPackage(r.bytes, r.limit);
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_NE(std::get<std::string>(got).find(r.error), std::string::npos) << std::get<std::string>(got);
    }
}

}  // namespace
}  // namespace zembu::shell::update
