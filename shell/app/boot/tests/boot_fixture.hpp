/*
 * Gives each boot test its own folders, port, shell state and recording window. SetUp prepares
 * them and points PATH at the test's bin folder; the test then runs the boot and checks the log
 * file, the process slots and the window's records. TearDown stops the boot before it puts the
 * environment back. The window locks all its records, because a boot may call it from another
 * thread while the test reads them.
 */
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app/boot/boot.hpp"
#include "test_support.hpp"
#include "tools/testing/ports.hpp"

namespace zembu::shell::testing {

namespace fs = std::filesystem;

// A window that keeps what the boot sequence asked of it.
class RecordingWindow final : public platform::MainWindow {
public:
    std::optional<std::string> navigate(const std::string& url) override {
        std::lock_guard l(m_);
        navigations_.push_back(url);
        return std::nullopt;
    }
    void show() override {
        std::lock_guard l(m_);
        ++shows_;
    }
    void emit(const std::string& event, const std::string& payload) override {
        std::lock_guard l(m_);
        events_.emplace_back(event, payload);
    }
    // Returns a copy, so a test can compare it without holding the lock while a boot adds more.
    std::vector<std::string> navigations() {
        std::lock_guard l(m_);
        return navigations_;
    }
    int shows() {
        std::lock_guard l(m_);
        return shows_;
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard l(m_);
        return events_;
    }

private:
    std::mutex m_;
    std::vector<std::string> navigations_;
    int shows_ = 0;
    std::vector<std::pair<std::string, std::string>> events_;
};

// One boot environment: a private HOME, PATH and daemon port, and a shell
// state whose bridge is `bridge`. The environment variables the tests change
// are put back afterwards.
class BootFixture : public ::testing::Test {
protected:
    explicit BootFixture(fs::path bridge) : bridge_(std::move(bridge)) {}

    void SetUp() override {
        home = tmp.path() / "home";
        bin = tmp.path() / "bin";
        fs::create_directories(home);
        fs::create_directories(bin);
        state = std::make_shared<BootState>();
        // The paths are filled in directly from the temporary folder. dataDir is only named, not
        // created: a test that puts a file there has to create it first.
        state->homeDir = home;
        state->dataDir = tmp.path() / "data";
        state->logPath = state->dataDir / "shell.log";
        state->bridgeProgram = bridge_;
        // Nothing is expected to listen here until a test starts a daemon, so a daemon running on
        // the usual port does not answer this probe.
        port = zembu::testing::unusedPort();
        options.daemonVersionUrl = "http://127.0.0.1:" + std::to_string(port) + "/v1/version";
        // Has to run before the first setenv. A variable that was not set is kept as nullopt, so
        // that TearDown removes it instead of leaving it empty. STANDIN_RECORD is saved here
        // although only a derived class sets it.
        for (const char* name : {"PATH", "XDG_DATA_HOME", "ZEMBU_BRIDGE_TOKEN", "ZEMBU_DESKTOP_URL", "STANDIN_RECORD"})
            saved.emplace_back(name, ::getenv(name) ? std::optional<std::string>(::getenv(name)) : std::nullopt);
        shellPath = bin.string() + ":/usr/bin:/bin";
        ::setenv("PATH", shellPath.c_str(), 1);
        ::unsetenv("ZEMBU_DESKTOP_URL");
    }
    void TearDown() override {
        // Comes first because changing the environment while other threads may read it is not
        // safe. It acts on the state held now, so a test that swaps `state` must stop the old one
        // itself.
        stopBoot(*state);
        for (const auto& [name, value] : saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    std::vector<std::string> log() { return readLines(state->logPath); }
    bool logHas(const std::string& line) {
        auto l = log();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    bool logHasPrefix(const std::string& prefix) {
        for (const auto& l : log())
            if (l.starts_with(prefix)) return true;
        return false;
    }
    long logCount(const std::string& line) {
        auto l = log();
        return std::count(l.begin(), l.end(), line);
    }
    // -1 stands for an empty slot.
    pid_t pidIn(Guarded<std::optional<Process>>& slot) {
        auto held = slot.lock();
        return held && **held ? (**held)->pid() : -1;
    }
    // Dereferences without a check: call it only after a boot that started the embedded server.
    std::string serverUrl() { return ***state->embeddedUrl.lock(); }

    // Declared first so that it is destroyed last, after the state that uses its folders.
    TempDir tmp;
    fs::path home, bin;
    std::shared_ptr<BootState> state;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    BootOptions options;
    int port = 0;
    std::string shellPath;

private:
    fs::path bridge_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace zembu::shell::testing
