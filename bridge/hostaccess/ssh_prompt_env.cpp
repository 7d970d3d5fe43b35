/*
 * Keeps the process-wide askpass setup and turns it into environment entries for ssh children. One
 * mutex guards the setup, and callers get copies of its strings, so nothing refers to it once the
 * lock is released.
 */
#include "hostaccess/ssh_prompt_env.hpp"

#include <mutex>

extern char** environ;

namespace zembu::bridge {

namespace {

std::mutex setupMu;
SshPromptSetup& setupValue() {
    static SshPromptSetup s;
    return s;
}

// True for an entry that could steer ssh's prompts elsewhere. DISPLAY is among them, though
// sshPromptEnv puts none back.
bool isPromptEntry(std::string_view e) {
    for (std::string_view name : {"SSH_ASKPASS=", "SSH_ASKPASS_REQUIRE=", "DISPLAY="}) {
        if (e.starts_with(name)) return true;
    }
    for (std::string_view name : {askpassSocketVariable, askpassSecretVariable, askpassHostVariable}) {
        // These names carry no '=', so it is checked apart: a longer name that merely begins with
        // one of them does not match.
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return true;
    }
    return false;
}

}  // namespace

void setSshPromptSetup(SshPromptSetup setup) {
    std::lock_guard lock(setupMu);
    setupValue() = std::move(setup);
}

bool sshPromptsAvailable() {
    std::lock_guard lock(setupMu);
    return !setupValue().socket.empty();
}

std::vector<std::string> sshPromptEnv(std::string_view host) {
    std::lock_guard lock(setupMu);
    const SshPromptSetup& s = setupValue();
    if (s.socket.empty()) return {};
    return {"SSH_ASKPASS=" + s.helper,
            "SSH_ASKPASS_REQUIRE=force",
            std::string(askpassSocketVariable) + "=" + s.socket,
            std::string(askpassSecretVariable) + "=" + s.secret,
            std::string(askpassHostVariable) + "=" + std::string(host)};
}

std::vector<std::string> withSshPromptEnv(std::vector<std::string> base, std::string_view host) {
    if (base.empty())
        for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
    std::vector<std::string> out;
    // Five is the number of entries sshPromptEnv adds when there is a setup.
    out.reserve(base.size() + 5);
    for (auto& e : base)
        if (!isPromptEntry(e)) out.push_back(std::move(e));
    for (auto& e : sshPromptEnv(host)) out.push_back(std::move(e));
    return out;
}

}  // namespace zembu::bridge
