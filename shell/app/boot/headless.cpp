#include "shell/app/boot/headless.hpp"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "shell/app/boot/boot.hpp"
#include "shell/app/core/desktop_url.hpp"
#include "shell/app/core/shell_log.hpp"

namespace zembu::shell {

namespace {

// Stands in for the window: tells the user where the web client is.
class ConsoleWindow final : public platform::MainWindow {
public:
    std::optional<std::string> navigate(const std::string& url) override {
        if (isPackedAssetOrigin(url)) {
            std::fputs("Zembu could not start its local services (see the message above)\n", stdout);
        } else {
            std::printf("Open %s in a browser\n", url.c_str());
        }
        std::fflush(stdout);
        return std::nullopt;
    }
    void show() override {}
    void emit(const std::string&, const std::string&) override {}
    // Without a window the page runs in a browser, which calls none of these.
    void evaluate(const std::string&) override {}
    std::optional<std::string> windowAction(platform::WindowAction) override { return std::string(noWindow); }
    void setAppMenu(const platform::AppMenu&) override {}
    void popupAppMenu(std::size_t, double, double, std::function<void(std::optional<std::string>)> done) override {
        done(std::string("Menu unavailable"));
    }
    std::optional<std::string> revealItem(const std::filesystem::path&) override { return std::string(noWindow); }

private:
    static constexpr std::string_view noWindow = "No window in headless mode";
};

}  // namespace

int runHeadless() {
    // Block the stop signals before any thread starts so that only sigwait
    // sees them; children get a clean mask from the spawner.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Output piped into a program that has gone (`| head -1`) must not end
    // the shell behind its children's backs: writes fail instead.
    ::signal(SIGPIPE, SIG_IGN);

    BootState state;
    if (auto error = initShellPaths(state)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    startBootThread(std::make_shared<ConsoleWindow>(), state);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    stopBoot(state);
    return 0;
}

}  // namespace zembu::shell
