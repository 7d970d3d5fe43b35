/*
 * Unpacks a release package in a forked child, so that extraction can use the working directory
 * without moving the parent's. For each entry the child reads the header, checks it with all
 * earlier ones, and only then writes it, so a refusal can come after earlier entries are already
 * on disk. A libarchive reader and a libarchive disk writer work side by side, the same entry
 * object passing from one to the other. The child sends its error text through a pipe; the parent
 * reads it to the end, collects the exit status, and reports success only for no text and status
 * 0.
 */
#include "shell/app/update/package_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zembu::shell::update {

namespace fs = std::filesystem;

namespace {

// These deleters run on every return from unpackPackage, so its many early exits need no cleanup
// of their own.
struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Checking the growing list again per entry costs n² steps; a program
// folder has a few dozen entries, and this bounds the rest.
constexpr std::size_t maxEntries = 4096;

// `a` must be the handle whose call failed, the reader or the writer, as each keeps its own error
// text; that text may be null.
std::string archiveError(std::string_view what, archive* a) {
    const char* text = archive_error_string(a);
    return "unpacking the package failed: " + std::string(what) + (text ? std::string(": ") + text : std::string());
}

}  // namespace

// `entries` should be empty at the start: whatever it holds counts toward maxEntries and is
// checked as part of the package.
std::string unpackPackage(std::string_view targz, std::size_t maxUnpackedSize, std::vector<PackageEntry>& entries) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return "unpacking the package failed: out of memory";
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), targz.data(), targz.size()) != ARCHIVE_OK) {
        return archiveError("not a gzip-compressed tar", in.get());
    }
    std::size_t unpacked = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK stops here, so an entry libarchive merely warns about is refused
        // too.
        if (r != ARCHIVE_OK) return archiveError("a damaged entry", in.get());
        // Tested after the end of the archive and before the push: 4096 entries pass, a 4097th is
        // refused.
        if (entries.size() == maxEntries) return "the package has too many entries";

        const char* name = archive_entry_pathname(entry);
        PackageEntry e;
        e.path = name ? name : "";
        e.mode = archive_entry_perm(entry);
        e.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        const char* hardlink = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);
        // Asked before the file type, because libarchive marks a hard link by its target and has
        // no file type for it.
        if (hardlink) {
            e.type = EntryType::hardlink;
            e.linkTarget = hardlink;
        } else if (type == AE_IFREG) {
            e.type = EntryType::file;
        } else if (type == AE_IFDIR) {
            e.type = EntryType::directory;
        } else if (type == AE_IFLNK) {
            e.type = EntryType::symlink;
            const char* target = archive_entry_symlink(entry);
            e.linkTarget = target ? target : "";
        } else {
            return "the package has an entry that is no file, folder or link: \"" + e.path + "\"";
        }
        // The count further down adds up block sizes, not offsets, so holes between blocks would
        // escape it.
        if (archive_entry_sparse_count(entry) > 0) return "the package has a sparse entry: \"" + e.path + "\"";
        entries.push_back(e);
        if (auto problem = entriesProblem(entries); !problem.empty()) return problem;
        // `unpacked` never exceeds the limit, so the subtraction cannot wrap, while a sum with a
        // huge declared size could. With a limit of 100 and 60 used, 40 more passes and 41 is
        // refused.
        if (e.size > maxUnpackedSize - unpacked) return "the package unpacks to more than the size allowed";
        unpacked += e.size;

        // Written under the checked, normalised names only; the folder itself exists.
        const std::string path = *normalisedEntryPath(e.path);
        if (path.empty()) continue;
        archive_entry_set_pathname(entry, path.c_str());
        // The target is normalised like the path, so a link to "./a" finds the file that was
        // written as "a".
        if (e.type == EntryType::hardlink) archive_entry_set_hardlink(entry, normalisedEntryPath(e.linkTarget)->c_str());
        archive_entry_set_perm(entry, e.mode & 0777);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return archiveError(e.path, out.get());
        if (e.type == EntryType::file) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            std::size_t written = 0;
            for (;;) {
                const int rr = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                if (rr != ARCHIVE_OK) return archiveError(e.path, in.get());
                written += size;
                // The budget was charged with the declared size, so an entry may not deliver more;
                // the check comes before the block is written.
                if (written > e.size) return "the package's entry \"" + e.path + "\" is longer than it says";
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    return archiveError(e.path, out.get());
                }
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return archiveError(e.path, out.get());
    }
    // Closing applies work libarchive puts off, such as final folder modes. The deleter would
    // close too, but would drop the error.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return archiveError("finishing", out.get());
    return {};
}

std::string unpackPackageInto(std::string_view targz, const fs::path& dir, std::size_t maxUnpackedSize) {
    int pipeFds[2];
    // Without close-on-exec, a program started meanwhile by another thread could inherit the write
    // end and delay the end-of-file the parent waits for.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("unpacking the package failed: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::string("unpacking the package failed: ") + std::strerror(err);
    }
    if (pid == 0) {
        // The child's own working directory: the parent's threads never see it change.
        ::close(pipeFds[0]);
        std::string err = ::chdir(dir.c_str()) == 0
                              ? [&] {
                                    std::vector<PackageEntry> entries;
                                    return unpackPackage(targz, maxUnpackedSize, entries);
                                }()
                              : "unpacking the package failed: cannot enter " + dir.string();
        std::size_t done = 0;
        // A write may take only part of the text. If writing fails the message is cut short or
        // lost, but exit status 1 still reports the failure.
        while (done < err.size()) {
            const ssize_t n = ::write(pipeFds[1], err.data() + done, err.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(err.empty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    // With the parent's write end closed, read returns 0 once the child is gone, even if it was
    // killed. Reading precedes waitpid because a child blocked on a full pipe would never exit.
    std::string err;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!err.empty()) return err;
    // Catches a child that died without a message, for example by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "unpacking the package failed: the unpacker ended early";
    return {};
}

}  // namespace zembu::shell::update
