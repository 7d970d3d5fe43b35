/*
 * Judges a package's list of entries without touching the disk, and answers with the first problem
 * found or an empty string. entriesProblem makes two passes: the first normalises each path and
 * records the symlinks and directories, the second checks paths and link targets against those
 * records. The order of the entries matters, because a hard link may refer only to an earlier one.
 */
#include "shell/app/update/package_entries.hpp"

#include <set>

namespace zembu::shell::update {

namespace {

// Empty parts in the middle are kept and a trailing slash adds none: "a//b/" gives "a", "" and
// "b". Callers skip the empty ones.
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

// The link target as seen from the folder's root, read from the link's
// parent folder; nullopt when it would leave the folder.
std::optional<std::string> resolvedLinkTarget(std::string_view linkPath, std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    auto parent = components(linkPath);
    // Drops the link's own name, leaving its folder. The path must not be empty; entriesProblem
    // refuses nameless links before it gets here.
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

// "./usr//bin/" becomes "usr/bin", and "." becomes an empty string, meaning the folder itself. Any
// ".." is refused, even in "a/../b", which would stay inside.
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

std::string entriesProblem(const std::vector<PackageEntry>& entries) {
    std::set<std::string> symlinks, seen, directories;
    // Holds one path for each entry, in the same order, so the second pass can use one index for
    // both lists.
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& e : entries) {
        auto path = normalisedEntryPath(e.path);
        if (!path) return "the package has an entry outside its folder: \"" + e.path + "\"";
        if (path->empty() && e.type != EntryType::directory) return "the package has an entry without a name";
        // The octal mask covers the set-user-id and set-group-id bits.
        if (e.mode & 06000) return "the package has a set-id entry: \"" + e.path + "\"";
        if (e.type == EntryType::directory) {
            // A directory may be listed again, but not under a path already used by another type.
            // The reverse case fails at the insert below, since directories are put in seen as
            // well.
            if (seen.count(*path) && !directories.count(*path)) {
                return "the package gives \"" + e.path + "\" twice";
            }
            directories.insert(*path);
        } else if (!seen.insert(*path).second) {
            return "the package gives \"" + e.path + "\" twice";
        }
        seen.insert(*path);
        if (e.type == EntryType::symlink) symlinks.insert(*path);
        // The move comes last because the path must not be read after it.
        paths.push_back(std::move(*path));
    }
    // Nothing may be written, or linked to, through a symlink of the package.
    auto throughSymlink = [&](std::string_view path) {
        // Looks up the parent folders alone: for "a/b/c" it tries "a" and "a/b", so a symlink does
        // not count as lying behind itself. Since the first pass is complete by now, a symlink
        // listed later is found too.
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
            // Unlike a symlink's target, this one is read from the package's root. It must name an
            // earlier entry that is not a directory.
            auto target = normalisedEntryPath(e.linkTarget);
            if (!target || target->empty() || !earlier.count(*target) || directories.count(*target) ||
                throughSymlink(*target)) {
                return "the package has a hard link to something outside it: \"" + e.path + "\" -> \"" +
                       e.linkTarget + "\"";
            }
        }
        // Added after the checks, so a hard link cannot name itself as its target.
        earlier.insert(path);
    }
    return {};
}

}  // namespace zembu::shell::update
