#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zembu {

// The host daemon's per-user secret. Every daemon route but GET /v1/version
// wants it in `hookTokenHeader`: a web page cannot read the file, nor can
// another user, so neither can make the daemon act. The file is 0600 in the
// user's 0700 data folder; the desktop reads it to forward the page's calls,
// the bridge reads a remote host's copy over ssh to prove that host's daemon.

inline constexpr std::string_view hookTokenHeader = "X-Zembu-Hook-Token";
// A client's random nonce on GET /v1/version, and the daemon's answer to it:
// hookProof(token, nonce). Proves the daemon knows the token without sending it.
inline constexpr std::string_view hookChallengeHeader = "X-Zembu-Hook-Challenge";
inline constexpr std::string_view hookProofHeader = "X-Zembu-Hook-Proof";
// Where the token lives below a data home ($XDG_DATA_HOME or ~/.local/share).
inline constexpr std::string_view hookTokenRelativePath = "dev.zembu.desktop/hook-token";

// $XDG_DATA_HOME (when absolute) or $HOME/.local/share, + hookTokenRelativePath;
// "" when neither is known.
std::string hookTokenPath();

struct HookTokenResult {
    std::string token;  // 64 lowercase hex digits, or empty on failure
    std::string error;  // why there is none
};

// The token in `path`, made first when missing (atomically, so daemons that
// start together agree). A file another user owns, or that others may read,
// is never used: one readable by others is replaced with a fresh secret.
HookTokenResult loadOrCreateHookToken(const std::string& path);

// The token in `path` when it exists, is this user's and is private; "" otherwise.
std::string readHookToken(const std::string& path);

// 64 lowercase hex digits from the system's secure random source.
std::string randomHex32();

// Equal contents, in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

// Lowercase hex HMAC-SHA-256 of "zembu-hook-proof:" + nonce under `token`.
std::string hookProof(std::string_view token, std::string_view nonce);

// A nonce a client may send: 32 to 128 hex digits.
bool validHookNonce(std::string_view nonce);

}  // namespace zembu
