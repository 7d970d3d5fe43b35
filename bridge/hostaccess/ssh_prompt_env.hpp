#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bridge {

// Where the `ssh` children of this process send their prompts (password,
// passphrase, one-time code, a new host key): the askpass helper (this
// program again), the broker's socket and the secret that admits a helper.
// Set once at start, before any ssh runs; read from any thread after.
struct SshPromptSetup {
    std::string helper;
    std::string socket;
    std::string secret;
};

// With no setup (tests, a bridge whose broker could not start) ssh runs in
// batch mode and never asks anything.
void setSshPromptSetup(SshPromptSetup setup);
bool sshPromptsAvailable();

// The environment entries (NAME=value) that send the prompts of an ssh for
// `host` to the broker; empty without a setup. ssh must not ask on a
// terminal of its own even when it has one, hence "force".
std::vector<std::string> sshPromptEnv(std::string_view host);

// `base` (the whole environment; this process's own when empty) with the
// prompt entries of `host` in place of any inherited ones.
std::vector<std::string> withSshPromptEnv(std::vector<std::string> base, std::string_view host);

// The variables the helper reads; the helper runs when the first is set.
inline constexpr std::string_view askpassSocketVariable = "ZEMBU_ASKPASS_SOCKET";
inline constexpr std::string_view askpassSecretVariable = "ZEMBU_ASKPASS_SECRET";
inline constexpr std::string_view askpassHostVariable = "ZEMBU_ASKPASS_HOST";

}  // namespace zembu::bridge
