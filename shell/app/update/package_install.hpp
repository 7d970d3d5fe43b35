#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/or_error.hpp"

// Installing a release by swapping program folders: the package unpacks
// into a new folder beside the running program's, the two swap names, and
// the process re-executes the program from the same path.
namespace zembu::shell::update {

// The program every package must hold at its top level.
inline constexpr std::string_view programFileName = "zembu-desktop";

// Set in the environment of a program started by an update: its
// predecessor's D-Bus name may still be taken for a moment.
inline constexpr const char* restartedByUpdateVariable = "ZEMBU_RESTARTED_BY_UPDATE";

// Left in the program folder by a system package (the .deb's /opt/zembu):
// the package manager updates that copy, and the updater leaves it alone.
inline constexpr std::string_view packageManagedMarker = ".managed-by-package";

// The folder of the running program (of /proc/self/exe).
OrError<std::filesystem::path> runningProgramFolder();

// The running program's arguments, argv[0] included (from /proc/self/cmdline).
std::vector<std::string> runningProgramArguments();

// What a program folder of ours may hold at its top: our three programs and
// share/. The install script (packaging/install-user) keeps the same list;
// a test holds the two to each other.
inline constexpr std::string_view ourTopLevelNames[] = {"zembu-desktop", "zembu-desktop-bridge", "zembu-hook",
                                                        "share"};

// Why `programDir` is not ours alone: it holds a name outside
// ourTopLevelNames (a folder like /usr/local/bin, whose swap would take every
// other program with it). What a package carries does not widen the list: a
// package naming the user's file would otherwise make it ours.
// "" when it is ours.
std::string foreignFilesProblem(const std::filesystem::path& programDir);

// Checks and unpacks the package in one pass (see unpackPackage) into a new
// folder beside `programDir`, which must be ours alone; the new folder must
// hold an executable `zembu-desktop`.
// Answers that folder, or an error text (and leaves nothing behind).
OrError<std::filesystem::path> unpackBeside(const std::filesystem::path& programDir,
                                                              std::string_view package, std::size_t maxUnpackedSize);

// Where the folder that an install replaces is kept: "<programDir>.old".
std::filesystem::path previousFolder(const std::filesystem::path& programDir);

// programDir -> "<programDir>.old" (replacing an older one), newDir ->
// programDir. On failure the program folder is as it was; an error text
// or "". `newDir` is removed either way.
std::string swapInto(const std::filesystem::path& programDir, const std::filesystem::path& newDir);

// Undoes swapInto: the new folder is removed and the old one restored.
std::string swapBack(const std::filesystem::path& programDir);

// Replaces the process with `program`, run with `argv` and the current
// environment plus restartedByUpdateVariable. Descriptors are not passed
// on and the signal mask is cleared, as for a fresh start. Returns only
// when the exec failed, with the error.
std::string replaceProcess(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace zembu::shell::update
