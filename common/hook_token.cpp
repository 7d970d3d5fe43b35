/*
 * Keeps a 64-digit hex secret in a file private to one user and proves knowledge of it by HMAC.
 * Loading makes the folder, then reads the file under ownership and mode checks; a missing file,
 * or one open to others, is written afresh and read again, so the token handed out is the one on
 * disk. The read-only lookup shares the same checks but writes nothing. The proof, comparison and
 * nonce checks keep no state between calls.
 */
#include "common/hook_token.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.hpp"

namespace zembu {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

std::string toHex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: the byte 0x0f becomes "0f", so n bytes give 2n digits.
        out += hexDigits[bytes[i] >> 4];
        out += hexDigits[bytes[i] & 15];
    }
    return out;
}

bool isHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool validToken(std::string_view t) { return t.size() == 64 && isHex(t); }

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, which is where the recursion
// in makePrivateFolder stops.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Makes every missing folder of `dir`; the last one private.
bool makePrivateFolder(const std::string& dir, std::string& error) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot use " + dir + ": " + std::strerror(errno);
            return false;
        }
        std::string parent = parentOf(dir);
        if (parent != dir && !makePrivateFolder(parent, error)) return false;
        // mkdir makes one level only, so the parents come first. EEXIST counts as success because
        // another process may make the folder after the stat. Folders made here get 0700; existing
        // ones keep their mode.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

enum class ReadOutcome { ok, missing, unusable, shared };

ReadOutcome readPrivate(const std::string& path, std::string& token) {
    // With O_NOFOLLOW a symlink as the last part of the path fails to open, and so counts as
    // unusable rather than missing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::unusable;
    struct stat st {};
    // Checks the open descriptor, not the path, so the file that is checked is also the one that
    // is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return ReadOutcome::unusable;
    // Any group or other bit counts: 0640 & 077 is 040, 0600 & 077 is 0. Ownership is tested
    // first, so another user's file ends as unusable and is not replaced.
    if ((st.st_mode & 077) != 0) return ReadOutcome::shared;
    char buf[128];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return ReadOutcome::unusable;
    std::string_view text(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!validToken(text)) return ReadOutcome::unusable;
    token.assign(text);
    return ReadOutcome::ok;
}

// Writes a fresh token beside `path` and links it into place: link() never
// replaces, so of two daemons starting together one wins and both use its token.
bool writeFresh(const std::string& path, bool replace, std::string& error) {
    // In the same folder as `path`, because link and rename work only within one filesystem.
    const std::string temp = path + ".new." + randomHex32().substr(0, 16);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = randomHex32() + "\n";
    // Synced before the final name exists, so that name does not appear ahead of the contents.
    bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
    fd.reset();
    // EEXIST from link means another daemon was first; that is success, as the caller then reads
    // the winner's token. rename is for a shared file, which has to be displaced.
    if (ok) ok = replace ? ::rename(temp.c_str(), path.c_str()) == 0 : (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // Saved here because the unlink may change errno; after a successful rename it finds nothing
    // to remove.
    const int err = errno;
    ::unlink(temp.c_str());
    if (!ok) error = "cannot write " + path + ": " + std::strerror(err);
    return ok;
}

}  // namespace

std::string hookTokenPath() {
    std::string base;
    // A relative XDG_DATA_HOME is ignored and HOME is used instead.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
        base = x;
    } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return base + "/" + std::string(hookTokenRelativePath);
}

HookTokenResult loadOrCreateHookToken(const std::string& path) {
    HookTokenResult out;
    if (path.empty()) {
        out.error = "no data folder for the daemon token (HOME is not set)";
        return out;
    }
    if (!makePrivateFolder(parentOf(path), out.error)) return out;
    // Writing takes one turn and reading the result the next, so a missing file normally needs
    // two. The third leaves room for a change by another process in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        switch (readPrivate(path, out.token)) {
            case ReadOutcome::ok:
                return out;
            case ReadOutcome::missing:
                if (!writeFresh(path, false, out.error)) return out;
                continue;
            case ReadOutcome::shared:
                // Others could read it: it is no secret any more.
                if (!writeFresh(path, true, out.error)) return out;
                continue;
            case ReadOutcome::unusable:
                out.error = "the daemon token file " + path + " is not this user's private token file";
                return out;
        }
    }
    out.error = "cannot read the daemon token file " + path;
    return out;
}

// Every failure gives the same empty string; a shared file is refused here but not replaced.
std::string readHookToken(const std::string& path) {
    std::string token;
    if (path.empty() || readPrivate(path, token) != ReadOutcome::ok) return {};
    return token;
}

std::string randomHex32() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may be interrupted or return fewer bytes than asked for, so each turn requests
        // only the rest.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Without a secure source there is no safe secret; nothing sensible can go on.
        if (n < 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    return toHex(bytes, sizeof bytes);
}

bool sameSecret(std::string_view a, std::string_view b) {
    // The length of our own secrets is no secret.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences pile up in `diff` with no early exit: one unequal pair sets bits that later
    // equal pairs cannot clear.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string hookProof(std::string_view token, std::string_view nonce) {
    const std::string message = "zembu-hook-proof:" + std::string(nonce);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    // The key is the token's text, its 64 hex characters, not the 32 bytes they encode; the other
    // side must key its HMAC the same way.
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_auth_hmacsha256_final(&st, mac);
    return toHex(mac, sizeof mac);
}

// Upper case passes too, but the nonce enters the HMAC as written, so "AB" and "ab" lead to
// different proofs.
bool validHookNonce(std::string_view nonce) { return nonce.size() >= 32 && nonce.size() <= 128 && isHex(nonce); }

}  // namespace zembu
