/*
 * Checks how accelerator text from the page turns into GTK's syntax, and how a path is made
 * absolute before it is revealed. The first test is a table of inputs with the expected string or
 * nullopt. The second builds a temporary folder and works from inside it, since relative paths
 * resolve against the current directory of the whole process.
 */
#include "shell/platform/app_menu.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/platform/reveal_path.hpp"

namespace zembu::shell::platform {
namespace {

TEST(Accelerator, PageSyntaxBecomesGtkSyntax) {
    struct Row {
        const char* page;
        // nullopt marks text that is rejected whole, not converted in part: "Ctrl+" has no key and
        // "Ctrl+Ctrl+A" repeats a modifier.
        std::optional<std::string> gtk;
    } rows[] = {
        {"CmdOrCtrl+Shift+T", "<Primary><Shift>t"},
        {"CommandOrControl+,", "<Primary>comma"},
        {"ctrl+alt+DELETE", "<Control><Alt>Delete"},
        {"Alt+F4", "<Alt>F4"},
        {"F24", "F24"},
        {"Super+Space", "<Super>space"},
        {"Ctrl++", "<Control>plus"},
        {"Ctrl+Plus", "<Control>plus"},
        {"Shift+PageDown", "<Shift>Page_Down"},
        {"Ctrl+=", "<Control>equal"},
        {"CmdOrCtrl+[", "<Primary>bracketleft"},
        {"Esc", "Escape"},
        // Not accelerators: the item is shown without one.
        {"", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Ctrl+Shift", std::nullopt},
        {"Ctrl+Ctrl+A", std::nullopt},
        {"Hyper+A", std::nullopt},
        {"F25", std::nullopt},
        {"F0", std::nullopt},
        {"Ctrl+AB", std::nullopt},
        {"Ctrl+é", std::nullopt},
        {"not an accelerator", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.page);
        EXPECT_EQ(gtkAccelerator(r.page), r.gtk);
    }
}

TEST(RevealPath, AbsoluteExistingItemsOnly) {
    const auto dir = std::filesystem::temp_directory_path() / ("zembu-reveal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a file.txt") << "x";
    // The target is never created, so a check that followed the link would report it missing.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    EXPECT_EQ(std::get<std::filesystem::path>(revealablePath("a file.txt")), dir / "a file.txt");
    // The "./" goes away in lexically_normal, which works on the text alone and leaves links
    // unresolved.
    EXPECT_EQ(std::get<std::filesystem::path>(revealablePath((dir / "./a file.txt").string())), dir / "a file.txt");
    EXPECT_EQ(std::get<std::filesystem::path>(revealablePath("dangling")), dir / "dangling");
    EXPECT_EQ(std::get<std::string>(revealablePath("")), "cannot make an empty path absolute");
    EXPECT_EQ(std::get<std::string>(revealablePath("missing.txt")), "path doesn't exist");

    // Later tests in this process get back the directory they started in.
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zembu::shell::platform
