/*
 * Puts a new release in place by renaming sibling folders, so that the program keeps its path
 * throughout. A package is first unpacked into a hidden folder beside the current one, then two
 * renames exchange them, and the process finally executes the program at the old path; swapBack
 * reverses the renames. The steps share no memory, only folder names derived from the program
 * folder, so each must be given the same path. That path has to be read before the swap, because
 * /proc/self/exe follows the running file to its new name. Failures come back as text, and an
 * empty string is success.
 */
#include "shell/app/update/package_install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/or_error.hpp"
#include "common/whole_file.hpp"
#include "shell/app/update/package_unpack.hpp"

extern char** environ;

namespace zembu::shell::update {

namespace fs = std::filesystem;

namespace {

// Takes the errno value as a number, since building the strings here could change errno itself.
std::string errnoText(std::string_view what, const fs::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::string foreignFilesProblem(const fs::path& programDir) {
    const std::set<std::string, std::less<>> ours(std::begin(ourTopLevelNames), std::end(ourTopLevelNames));
    std::error_code ec;
    std::vector<std::string> foreign;
    // An error ends this loop just as the last entry does. Only top-level names are compared; what
    // lies inside share/ is not looked at.
    for (auto it = fs::directory_iterator(programDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!ours.count(name)) foreign.push_back(std::move(name));
    }
    // Must come before the empty check: a listing that broke off early would otherwise pass for a
    // folder that is ours alone.
    if (ec) return "cannot list the program folder " + programDir.string() + ": " + ec.message();
    if (foreign.empty()) return {};
    // Directory order is unspecified; sorting keeps the message the same from run to run.
    std::sort(foreign.begin(), foreign.end());
    // Swapping the folder would carry these away with it.
    std::string text = "the program folder " + programDir.string() + " also holds files that are not Zembu's (";
    // Names three at most: a, b, c, d and e read "a, b, c, and 2 more".
    for (std::size_t i = 0; i < foreign.size() && i < 3; ++i) text += (i ? ", " : "") + foreign[i];
    if (foreign.size() > 3) text += ", and " + std::to_string(foreign.size() - 3) + " more";
    return text + "); install Zembu in a folder of its own to update it";
}

OrError<fs::path> runningProgramFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "cannot find the running program: " + ec.message();
    return exe.parent_path();
}

std::vector<std::string> runningProgramArguments() {
    const std::string all = readWholeFile("/proc/self/cmdline").bytes;
    std::vector<std::string> out;
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
    // and the final NUL adds none.
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

OrError<fs::path> unpackBeside(const fs::path& programDir, std::string_view package,
                                                 std::size_t maxUnpackedSize) {
    if (auto foreign = foreignFilesProblem(programDir); !foreign.empty()) return foreign;
    const fs::path parent = programDir.parent_path();
    // The new folder shares the program folder's parent because rename cannot cross filesystems.
    // mkdtemp writes the chosen name over the X's, so the string must be writable.
    std::string pattern = (parent / ("." + programDir.filename().string() + ".new-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return errnoText("cannot make a folder beside", programDir, errno);
    const fs::path newDir = pattern;
    std::error_code ec;
    auto cleanup = [&] { fs::remove_all(newDir, ec); };
    struct stat st {};
    // mkdtemp makes a folder only its owner can enter; the current folder's mode is copied so that
    // the swap does not shut other users out.
    if (::stat(programDir.c_str(), &st) == 0) ::chmod(newDir.c_str(), st.st_mode & 07777);

    std::string failure = unpackPackageInto(package, newDir, maxUnpackedSize);
    if (failure.empty()) {
        const fs::path program = newDir / programFileName;
        struct stat ps {};
        // lstat does not follow links, so a symlink under the program's name is refused even if it
        // leads to an executable.
        if (::lstat(program.c_str(), &ps) != 0 || !S_ISREG(ps.st_mode) || ::access(program.c_str(), X_OK) != 0) {
            failure = "the package holds no executable " + std::string(programFileName);
        }
    }
    if (!failure.empty()) {
        cleanup();
        return failure;
    }
    return newDir;
}

fs::path previousFolder(const fs::path& programDir) {
    return programDir.parent_path() / (programDir.filename().string() + ".old");
}

std::string swapInto(const fs::path& programDir, const fs::path& newDir) {
    std::error_code ec;
    const fs::path old = previousFolder(programDir);
    auto fail = [&](std::string why) {
        fs::remove_all(newDir, ec);
        return why;
    };
    // symlink_status also sees a dangling link. If the status cannot be read, the type is not
    // not_found either, so remove_all runs and reports the error.
    if (fs::symlink_status(old, ec).type() != fs::file_type::not_found) {
        fs::remove_all(old, ec);
        if (ec) return fail("cannot remove the previous " + old.string() + ": " + ec.message());
    }
    if (::rename(programDir.c_str(), old.c_str()) != 0) return fail(errnoText("cannot move aside", programDir, errno));
    // Between the two renames nothing stands at programDir, so a failure here has to move the old
    // folder back. The text is built first, as the next rename may overwrite errno.
    if (::rename(newDir.c_str(), programDir.c_str()) != 0) {
        std::string why = errnoText("cannot move the new program to", programDir, errno);
        if (::rename(old.c_str(), programDir.c_str()) != 0) {
            why += "; and the program folder could not be put back: it is " + old.string();
        }
        return fail(why);
    }
    return {};
}

std::string swapBack(const fs::path& programDir) {
    std::error_code ec;
    const fs::path old = previousFolder(programDir);
    const fs::path failed = programDir.parent_path() / (programDir.filename().string() + ".failed");
    // A leftover from an earlier swapBack would make the rename fail, since a folder cannot
    // replace one that is not empty.
    fs::remove_all(failed, ec);
    if (::rename(programDir.c_str(), failed.c_str()) != 0) return errnoText("cannot move aside", programDir, errno);
    if (::rename(old.c_str(), programDir.c_str()) != 0) return errnoText("cannot restore", programDir, errno);
    fs::remove_all(failed, ec);
    return {};
}

std::string replaceProcess(const fs::path& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envText;
    const std::string marker = std::string(restartedByUpdateVariable) + "=";
    // The marker includes "=", so only this exact variable is dropped and it appears once in the
    // new environment.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, marker.c_str(), marker.size()) != 0) envText.emplace_back(*e);
    }
    envText.push_back(marker + "1");
    // Pointers are taken only once envText is complete; a growing vector moves its strings.
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    // Sockets and pipes of this process (listeners, the bridge's pipes)
    // must not live on in the new one.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // A blocked mask and an ignored SIGPIPE both survive an exec, whereas handlers are reset. The
    // previous settings are saved for the case where execve returns.
    sigset_t none, previous;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &previous);
    struct sigaction dfl {}, oldPipe {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &oldPipe);

    ::execve(program.c_str(), args.data(), env.data());
    // Reached only when the exec failed. errno is saved before the restoring calls can change it,
    // and the descriptors, merely marked close-on-exec, are still open.
    const int err = errno;
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return errnoText("cannot start", program, err);
}

}  // namespace zembu::shell::update
