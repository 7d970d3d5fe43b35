#include "shell/app/update/package_entries.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

namespace zembu::shell::update {

namespace {

constexpr std::size_t block = 512;

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A NUL-terminated field of at most `size` bytes.
std::string_view field(std::string_view header, std::size_t offset, std::size_t size) {
    std::string_view f = header.substr(offset, size);
    return f.substr(0, std::min(f.find('\0'), f.size()));
}

// Octal with optional spaces and NULs around it, or GNU base-256 (high bit set).
std::optional<std::uint64_t> number(std::string_view header, std::size_t offset, std::size_t size) {
    std::string_view f = header.substr(offset, size);
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
        if (static_cast<unsigned char>(f[0]) != 0x80) return std::nullopt;  // negative or too large
        std::uint64_t v = 0;
        for (std::size_t i = 1; i < f.size(); ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(f[i]);
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    bool any = false;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v >> 61) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
        any = true;
    }
    for (; i < f.size(); ++i) {
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    }
    if (!any) return std::nullopt;
    return v;
}

bool checksumHolds(std::string_view header) {
    auto stored = number(header, 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    }
    return sum == *stored;
}

// pax extended header records: "<length> <key>=<value>\n".
std::variant<std::map<std::string, std::string>, std::string> paxRecords(std::string_view data) {
    std::map<std::string, std::string> out;
    while (!data.empty()) {
        auto space = data.find(' ');
        if (space == std::string_view::npos || space == 0) return std::string("a bad pax record");
        std::size_t len = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9' || len > data.size()) return std::string("a bad pax record");
            len = len * 10 + static_cast<std::size_t>(c - '0');
        }
        if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') return std::string("a bad pax record");
        std::string_view record = data.substr(space + 1, len - space - 2);
        auto eq = record.find('=');
        if (eq == std::string_view::npos) return std::string("a bad pax record");
        out[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
        data.remove_prefix(len);
    }
    return out;
}

// The link target as seen from the folder's root, read from the link's
// parent folder; nullopt when it would leave the folder.
std::optional<std::string> resolvedLinkTarget(std::string_view linkPath, std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    auto parent = components(linkPath);
    parent.pop_back();
    bool plainSeen = false;
    for (auto c : components(target)) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // Only leading: a ".." after a name would step out of whatever
            // that name is a link to, which the folder's layout cannot vouch for.
            if (plainSeen || parent.empty()) return std::nullopt;
            parent.pop_back();
            continue;
        }
        plainSeen = true;
        parent.push_back(c);
    }
    std::string out;
    for (auto c : parent) {
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> normalisedEntryPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::string out;
    for (auto c : components(path)) {
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

std::string gunzip(std::string_view gz, std::size_t maxSize, std::string& out) {
    out.clear();
    z_stream zs{};
    // 16 + MAX_WBITS: gzip wrapper only.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "the decompressor could not start";
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    char buf[64 * 1024];
    int rc = Z_OK;
    std::string error;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            error = rc == Z_BUF_ERROR ? "the package is truncated" : "the package is not valid gzip data";
            break;
        }
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > maxSize) {
            error = "the package unpacks to more than " + std::to_string(maxSize) + " bytes";
            break;
        }
    }
    if (error.empty() && zs.avail_in != 0) error = "the package has data after its gzip stream";
    inflateEnd(&zs);
    return error;
}

std::variant<std::vector<PackageEntry>, std::string> listTarEntries(std::string_view tar) {
    std::vector<PackageEntry> entries;
    std::optional<std::string> longName, longLink;
    std::map<std::string, std::string> pax;
    std::size_t pos = 0;
    auto fail = [&](std::string why) { return "the package's archive has " + why + " at byte " + std::to_string(pos); };
    while (true) {
        if (pos + block > tar.size()) return fail("no end marker");
        std::string_view header = tar.substr(pos, block);
        if (header.find_first_not_of('\0') == std::string_view::npos) break;
        if (!checksumHolds(header)) return fail("a header with a bad checksum");
        auto size = number(header, 124, 12);
        if (!size) return fail("a bad size field");
        char type = header[156];
        if (auto it = pax.find("size"); it != pax.end()) {
            const auto& text = it->second;
            std::uint64_t v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return fail("a bad pax size");
            size = v;
        }
        const std::size_t dataStart = pos + block;
        if (*size > tar.size() - dataStart) return fail("an entry that runs past its end");
        std::string_view data = tar.substr(dataStart, *size);
        const std::size_t next = dataStart + (*size + block - 1) / block * block;

        switch (type) {
            case 'L':
            case 'K': {
                std::string value(data.substr(0, std::min(data.find('\0'), data.size())));
                (type == 'L' ? longName : longLink) = std::move(value);
                pos = next;
                continue;
            }
            case 'x': {
                auto records = paxRecords(data);
                if (auto* err = std::get_if<std::string>(&records)) return fail(*err);
                pax = std::move(std::get<0>(records));
                pos = next;
                continue;
            }
            case 'g': {
                auto records = paxRecords(data);
                if (auto* err = std::get_if<std::string>(&records)) return fail(*err);
                for (const char* key : {"path", "linkpath", "size"}) {
                    if (std::get<0>(records).count(key)) return fail("a global record that renames every entry");
                }
                pos = next;
                continue;
            }
            default:
                break;
        }

        PackageEntry e;
        switch (type) {
            case '0':
            case '\0':
            case '7':
                e.type = EntryType::file;
                break;
            case '1':
                e.type = EntryType::hardlink;
                break;
            case '2':
                e.type = EntryType::symlink;
                break;
            case '5':
                e.type = EntryType::directory;
                break;
            default:
                return fail(std::string("an unsupported entry type '") + (type >= 32 && type < 127 ? type : '?') + "'");
        }
        std::string path(field(header, 0, 100));
        if (field(header, 257, 6) == "ustar" && header.substr(263, 2) == "00") {
            if (auto prefix = field(header, 345, 155); !prefix.empty()) path = std::string(prefix) + "/" + path;
        }
        if (longName) path = std::move(*longName);
        if (auto it = pax.find("path"); it != pax.end()) path = it->second;
        e.path = std::move(path);
        e.linkTarget = std::string(field(header, 157, 100));
        if (longLink) e.linkTarget = std::move(*longLink);
        if (auto it = pax.find("linkpath"); it != pax.end()) e.linkTarget = it->second;
        auto mode = number(header, 100, 8);
        if (!mode) return fail("a bad mode field");
        e.mode = static_cast<std::uint32_t>(*mode & 07777);
        e.size = e.type == EntryType::file ? *size : 0;
        if (e.type != EntryType::file && *size != 0 && e.type != EntryType::directory) {
            return fail("a link entry that carries data");
        }
        entries.push_back(std::move(e));
        longName.reset();
        longLink.reset();
        pax.clear();
        pos = next;
    }
    if (longName || longLink || !pax.empty()) return fail("a name record with no entry after it");
    return entries;
}

std::string entriesProblem(const std::vector<PackageEntry>& entries) {
    std::set<std::string> symlinks, seen, directories;
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& e : entries) {
        auto path = normalisedEntryPath(e.path);
        if (!path) return "the package has an entry outside its folder: \"" + e.path + "\"";
        if (path->empty() && e.type != EntryType::directory) return "the package has an entry without a name";
        if (e.mode & 06000) return "the package has a set-id entry: \"" + e.path + "\"";
        if (e.type == EntryType::directory) {
            if (seen.count(*path) && !directories.count(*path)) {
                return "the package gives \"" + e.path + "\" twice";
            }
            directories.insert(*path);
        } else if (!seen.insert(*path).second) {
            return "the package gives \"" + e.path + "\" twice";
        }
        seen.insert(*path);
        if (e.type == EntryType::symlink) symlinks.insert(*path);
        paths.push_back(std::move(*path));
    }
    // Nothing may be written, or linked to, through a symlink of the package.
    auto throughSymlink = [&](std::string_view path) {
        for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (symlinks.count(std::string(path.substr(0, slash)))) return true;
        }
        return false;
    };
    std::set<std::string> earlier;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto& path = paths[i];
        if (throughSymlink(path)) return "the package writes \"" + e.path + "\" through a symlink";
        if (e.type == EntryType::symlink) {
            auto target = resolvedLinkTarget(path, e.linkTarget);
            if (!target) {
                return "the package has a symlink pointing outside its folder: \"" + e.path + "\" -> \"" +
                       e.linkTarget + "\"";
            }
        } else if (e.type == EntryType::hardlink) {
            auto target = normalisedEntryPath(e.linkTarget);
            if (!target || target->empty() || !earlier.count(*target) || directories.count(*target) ||
                throughSymlink(*target)) {
                return "the package has a hard link to something outside it: \"" + e.path + "\" -> \"" +
                       e.linkTarget + "\"";
            }
        }
        earlier.insert(path);
    }
    return {};
}

std::variant<std::vector<PackageEntry>, std::string> checkPackage(std::string_view targz,
                                                                  std::size_t maxUnpackedSize) {
    std::string tar;
    if (auto err = gunzip(targz, maxUnpackedSize, tar); !err.empty()) return err;
    auto entries = listTarEntries(tar);
    if (auto* err = std::get_if<std::string>(&entries)) return *err;
    if (auto problem = entriesProblem(std::get<0>(entries)); !problem.empty()) return problem;
    return std::move(std::get<0>(entries));
}

}  // namespace zembu::shell::update
