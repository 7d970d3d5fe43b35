/*
 * Gives command tests a ready shell state, a recording window and sample input. A test calls a
 * command by name through call, which dispatches it with a page URL and hands back the answer, and
 * text flattens that answer into one string for comparison. The page URL defaults to a trusted
 * one, so a test of refusals passes another. Commands that answer later need dispatchCommand
 * directly.
 */
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "fake_window.hpp"
#include "shell/app/commands/commands.hpp"
#include "test_support.hpp"

namespace zembu::shell::testing {

inline constexpr const char* serverUrl = "http://127.0.0.1:4000/";
// Shares scheme, host and port with serverUrl; the path and query play no part in trust.
inline constexpr const char* trustedPage = "http://127.0.0.1:4000/session/main?view=chat";
inline constexpr const char* foreignPage = "https://example.test/";
// The shell's own packed page, which is still not a trusted page for most commands.
inline constexpr const char* packedPage = "zembu://localhost/index.html";

// A shell whose embedded server runs at serverUrl, with its data folder in
// a fresh temporary folder and a recording window.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("ZEMBU_DESKTOP_URL");
        // The folder is named but not created, so a test can check that nothing was stored by its
        // absence.
        state->dataDir = dir.path() / "data";
        **state->embeddedUrl.lock() = serverUrl;
    }

    // Runs a command that answers at once.
    CommandResult call(std::string_view name, const boost::json::value& args, const std::string& page = trustedPage) {
        std::optional<CommandResult> answer;
        // The callback writes to a local variable, so it must not run after call has returned.
        // That is why a command that waits, such as show_app_menu with an open popup, does not
        // belong here.
        dispatchCommand(name, args, CommandContext{window, state, page}, [&](CommandResult r) { answer = std::move(r); });
        if (!answer) {
            ADD_FAILURE() << name << " did not answer at once";
            // An error text lets the test go on and report its own mismatch too, instead of
            // reading an empty optional.
            return std::string("no answer");
        }
        return *answer;
    }

    // Takes string literals, which would otherwise turn into a JSON string value instead of being
    // parsed as JSON.
    CommandResult call(std::string_view name, const char* argsJson, const std::string& page = trustedPage) {
        return call(name, boost::json::parse(argsJson), page);
    }

    // Declared first, so it is destroyed after the fixture's window and state members.
    TempDir dir;
    std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
};

// The answer as text: the error string, or "ok:" and the JSON result.
inline std::string text(const CommandResult& r) {
    if (const auto* error = std::get_if<std::string>(&r)) return *error;
    // A command with nothing to return gives "ok:null", which no test can confuse with a plain
    // error text.
    return "ok:" + boost::json::serialize(std::get<boost::json::value>(r));
}

// A valid menu description with `sections` sections: "File", "View" (id
// "view") and "Go" first, then "Extra1"... .
inline boost::json::object menuSpecJson(int sections = 3) {
    boost::json::object labels;
    for (const char* name : {"about", "services", "hide", "hideOthers", "showAll", "quit", "edit", "undo", "redo", "cut",
                             "copy", "paste", "selectAll", "window", "minimize", "zoom", "fullScreen"})
        labels[name] = std::string(name) + " label";
    // These two become top-level menu titles, which tests compare; the other labels keep the "quit
    // label" pattern.
    labels["edit"] = "Edit";
    labels["window"] = "Window";
    boost::json::array list;
    const char* fixed[][2] = {{"file", "File"}, {"view", "View"}, {"go", "Go"}};
    for (int i = 0; i < sections; ++i) {
        boost::json::object section;
        if (i < 3) {
            section["id"] = fixed[i][0];
            section["title"] = fixed[i][1];
        } else {
            // The first extra section has i = 3, so its id is "extra3" and its title "Extra3".
            section["id"] = "extra" + std::to_string(i);
            section["title"] = "Extra" + std::to_string(i);
        }
        // Covers the three shapes an item can take: with an accelerator, a separator, and without
        // an accelerator. The index keeps ids distinct between sections, as in "new0" and "new1".
        section["items"] = boost::json::array{
            boost::json::object{{"id", "new" + std::to_string(i)}, {"label", "New"}, {"accelerator", "CmdOrCtrl+T"}},
            nullptr,
            boost::json::object{{"id", "close" + std::to_string(i)}, {"label", "Close"}},
        };
        list.push_back(std::move(section));
    }
    return boost::json::object{
        {"labels", std::move(labels)},
        {"settings", boost::json::object{{"id", "settings"}, {"label", "Settings"}, {"accelerator", "CmdOrCtrl+,"}}},
        {"sections", std::move(list)},
    };
}

}  // namespace zembu::shell::testing
