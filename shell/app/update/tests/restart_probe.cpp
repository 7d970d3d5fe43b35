// Stands in for zembu-desktop when the updater replaces the running program:
// runs restart_to_update with the program's own settings (the test key, the
// feed from ZEMBU_UPDATE_ENDPOINT) from wherever it was copied to. Prints
// the answer and exits 3 when the update failed; on success the new program
// has taken its place.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>

#include "shell/app/update/updater.hpp"

namespace {

class NullWindow final : public zembu::shell::platform::MainWindow {
public:
    std::optional<std::string> navigate(const std::string&) override { return std::nullopt; }
    void show() override {}
    void emit(const std::string&, const std::string&) override {}
    void evaluate(const std::string&) override {}
    std::optional<std::string> windowAction(zembu::shell::platform::WindowAction) override { return std::nullopt; }
    void setAppMenu(const zembu::shell::platform::AppMenu&) override {}
    void popupAppMenu(std::size_t, double, double, std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    std::optional<std::string> revealItem(const std::filesystem::path&) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // A listener like the embedded server's, opened without close-on-exec:
    // the new program must not inherit it.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
        return 2;
    }

    auto state = std::make_shared<zembu::shell::UpdateState>();
    state->logPath = argv[1];
    std::promise<std::string> answer;
    zembu::shell::restartToUpdate(std::make_shared<NullWindow>(), state, [&](zembu::shell::platform::IpcResult r) {
        answer.set_value(std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "a JSON answer");
    });
    std::printf("%s\n", answer.get_future().get().c_str());
    return 3;
}
