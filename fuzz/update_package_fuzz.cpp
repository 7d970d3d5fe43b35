// What an update feed and its downloads bring: the feed document, minisign
// signatures and the package's entries as its reader lists them, all checked
// before anything is trusted. The archive reading itself is libarchive's.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "shell/app/update/minisign.hpp"
#include "shell/app/update/package_entries.hpp"
#include "shell/app/update/update_feed.hpp"

using namespace zembu::shell::update;

namespace {

// The test key of tools/update_signing: no input made here can carry a
// signature it made, so every verification must fail.
const PublicKey& testKey() {
    static const PublicKey key = std::get<PublicKey>(parsePublicKeyFile(
        "untrusted comment: minisign public key 5EF7052D80BDED2A\n"
        "RWQq7b2ALQX3XvMJ5BYJi4q/CnwQlqlx84JlAN/4qVbB+jxQgq5guH0a\n"));
    return key;
}

// Paths made mostly of a few names, so that entries meet each other: the
// same path twice, a link's folder, a target that climbs.
std::string fuzzedPath(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(64);
    std::string out = in.ConsumeBool() ? "/" : "";
    const int parts = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < parts; ++i) {
        if (i > 0) out += "/";
        out += in.PickValueInArray<std::string_view>({"a", "b", "lib", ".", "..", "", "...", "a b"});
    }
    if (in.ConsumeBool()) out += "/";
    return out;
}

std::vector<std::string> parts(std::string_view path) {
    std::vector<std::string> out;
    while (true) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

// The folders a normalised path is written through ("a/b/c": "a", "a/b").
std::vector<std::string> folders(const std::string& path) {
    std::vector<std::string> out;
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        out.push_back(path.substr(0, slash));
    return out;
}

// What entriesProblem promises of a list it accepts, checked afresh.
void checkAccepted(const std::vector<PackageEntry>& entries) {
    std::vector<std::string> paths;
    std::set<std::string> symlinks, files, directories;
    for (const PackageEntry& e : entries) {
        auto normal = normalisedEntryPath(e.path);
        FUZZ_CHECK(normal.has_value());
        FUZZ_CHECK(!normal->starts_with("/"));
        for (const auto& part : parts(*normal)) FUZZ_CHECK(part != ".." && part != "." && (normal->empty() || !part.empty()));
        FUZZ_CHECK(normalisedEntryPath(*normal).value_or("") == *normal);
        FUZZ_CHECK((e.mode & 06000) == 0);
        if (e.type == EntryType::directory) {
            FUZZ_CHECK(!files.count(*normal));
            directories.insert(*normal);
        } else {
            FUZZ_CHECK(!normal->empty());
            FUZZ_CHECK(files.insert(*normal).second);
            FUZZ_CHECK(!directories.count(*normal));
        }
        if (e.type == EntryType::symlink) symlinks.insert(*normal);
        paths.push_back(*normal);
    }
    std::set<std::string> earlier;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackageEntry& e = entries[i];
        for (const auto& folder : folders(paths[i])) FUZZ_CHECK(!symlinks.count(folder));
        if (e.type == EntryType::symlink) {
            // Read from the link's folder: ".." only before any name, never above the root.
            FUZZ_CHECK(!e.linkTarget.empty() && e.linkTarget.front() != '/');
            long depth = static_cast<long>(folders(paths[i]).size());
            bool named = false;
            for (const auto& part : parts(e.linkTarget)) {
                if (part.empty() || part == ".") continue;
                if (part == "..") {
                    FUZZ_CHECK(!named);
                    FUZZ_CHECK(--depth >= 0);
                } else {
                    named = true;
                }
            }
        } else if (e.type == EntryType::hardlink) {
            auto target = normalisedEntryPath(e.linkTarget);
            FUZZ_CHECK(target.has_value() && !target->empty());
            FUZZ_CHECK(earlier.count(*target) && !directories.count(*target));
            for (const auto& folder : folders(*target)) FUZZ_CHECK(!symlinks.count(folder));
        }
        earlier.insert(paths[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int which = in.ConsumeIntegralInRange(0, 2);
    switch (which) {
        case 0: {
            FeedAnswer answer = parseFeed(in.ConsumeRemainingBytesAsString());
            if (auto* release = std::get_if<FeedRelease>(&answer))
                FUZZ_CHECK(!release->version.empty() && !release->url.empty());
            break;
        }
        case 1: {
            const std::string signature = in.ConsumeRandomLengthString(4096);
            const std::string package = in.ConsumeRemainingBytesAsString();
            auto parsed = parseSignature(signature);
            if (auto* sig = std::get_if<Signature>(&parsed)) FUZZ_CHECK(!verifySignature(testKey(), *sig, package).empty());
            break;
        }
        default: {
            // A package's entries as the unpacker hands them over, one by one.
            std::vector<PackageEntry> entries;
            const int count = in.ConsumeIntegralInRange(0, 24);
            for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
                PackageEntry e;
                e.type = in.PickValueInArray(
                    {EntryType::file, EntryType::directory, EntryType::symlink, EntryType::hardlink});
                e.path = fuzzedPath(in);
                if (e.type == EntryType::symlink || e.type == EntryType::hardlink) e.linkTarget = fuzzedPath(in);
                e.mode = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() & 07777 : 0644;
                e.size = e.type == EntryType::file ? in.ConsumeIntegral<std::uint16_t>() : 0;
                entries.push_back(std::move(e));
            }
            if (!entriesProblem(entries).empty()) break;
            checkAccepted(entries);
            // The unpacker checks each entry with those before it: what the
            // whole list passes, every beginning of it passes too.
            for (std::size_t n = 0; n < entries.size(); ++n) {
                std::vector<PackageEntry> head(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
                FUZZ_CHECK(entriesProblem(head).empty());
            }
            // It writes under the normalised names, which must pass as well.
            std::vector<PackageEntry> written;
            for (PackageEntry e : entries) {
                e.path = *normalisedEntryPath(e.path);
                if (e.path.empty()) continue;
                if (e.type == EntryType::hardlink) e.linkTarget = *normalisedEntryPath(e.linkTarget);
                written.push_back(std::move(e));
            }
            FUZZ_CHECK(entriesProblem(written).empty());
        }
    }
    return 0;
}
