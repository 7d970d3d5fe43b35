/*
 * Reads minisign public keys and signatures and checks data against them with libsodium. The text
 * goes through fileText, which undoes the outer base64 if there is one, then is split into lines
 * whose inner base64 is decoded to an exact length and cut into fields. verifySignature then takes
 * the parsed key and signature and needs both signatures to hold: the one over the data and the
 * one over the trusted comment.
 */
#include "shell/app/update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/base64.hpp"
#include "common/or_error.hpp"

namespace zembu::shell::update {

namespace {

constexpr std::string_view untrustedPrefix = "untrusted comment:";
// The trailing space belongs to the prefix: the global signature covers the text after it, so a
// space left in would make the check fail.
constexpr std::string_view trustedPrefix = "trusted comment: ";

// sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static keeps the
// first answer for later calls.
bool sodiumReady() {
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// Splits into lines, accepting "\n" or "\r\n"; a final line break is optional.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    // The views point into the caller's text. Blank lines are kept, so "a\r\n\nb\n" gives "a", ""
    // and "b", with nothing added for the final break.
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Strict base64 of exactly `size` bytes into `out`; an error text or "".
std::string decodeExact(std::string_view text, std::size_t size, std::string_view what, std::string& out) {
    auto decoded = base64Decode(text);
    // Blanks are refused here whatever the decoder makes of them.
    if (!decoded.error.empty() || text.find_first_of(" \t") != std::string_view::npos) {
        return "the " + std::string(what) + " is not valid base64";
    }
    // The exact length is what lets callers cut out fixed fields without checking again.
    if (decoded.bytes.size() != size) return "the " + std::string(what) + " has the wrong length";
    out = std::move(decoded.bytes);
    return {};
}

// Takes either the file text itself or base64 of it, after trimming the ends. A text of several
// lines that does not decode is passed on as it is, so the parser reports the format error instead
// of a base64 one.
std::string fileText(std::string_view encoded, std::string_view what, std::string& out) {
    while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r' || encoded.back() == ' '))
        encoded.remove_suffix(1);
    while (!encoded.empty() && (encoded.front() == ' ' || encoded.front() == '\n')) encoded.remove_prefix(1);
    if (encoded.starts_with(untrustedPrefix)) {
        out = std::string(encoded);
        return {};
    }
    auto decoded = base64Decode(encoded);
    if (!decoded.error.empty() || decoded.bytes.empty()) {
        // Several lines that fail as base64 are a file text gone wrong.
        if (encoded.find('\n') != std::string_view::npos) {
            out = std::string(encoded);
            return {};
        }
        return "the " + std::string(what) + " is not valid base64";
    }
    out = std::move(decoded.bytes);
    return {};
}

// Copies N bytes without looking at the length, so the caller must pass at least that many; here
// the sizes come from decodeExact.
template <std::size_t N>
void copyInto(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

OrError<PublicKey> parsePublicKeyFile(std::string_view text) {
    auto ls = lines(text);
    if (ls.size() < 2 || !ls[0].starts_with(untrustedPrefix)) return std::string("the public key is not in minisign format");
    // Blank lines at the end are tolerated, but any further content is refused.
    for (std::size_t i = 2; i < ls.size(); ++i) {
        if (!ls[i].empty()) return std::string("the public key has extra lines");
    }
    std::string raw;
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (auto err = decodeExact(ls[1], 42, "public key", raw); !err.empty()) return err;
    std::string_view bytes = raw;
    if (bytes.substr(0, 2) != "Ed") return std::string("the public key is not an Ed25519 key");
    PublicKey key;
    copyInto(key.keyId, bytes.substr(2, 8));
    copyInto(key.key, bytes.substr(10, 32));
    return key;
}

OrError<Signature> parseSignatureFile(std::string_view text) {
    auto ls = lines(text);
    if (ls.size() < 4 || !ls[0].starts_with(untrustedPrefix)) return std::string("the signature is not in minisign format");
    for (std::size_t i = 4; i < ls.size(); ++i) {
        if (!ls[i].empty()) return std::string("the signature has extra lines");
    }
    std::string raw;
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (auto err = decodeExact(ls[1], 74, "signature", raw); !err.empty()) return err;
    std::string_view bytes = raw;
    Signature sig;
    // The case of the second letter tells whether the data or its hash was signed, so the
    // comparison must stay case-sensitive.
    if (bytes.substr(0, 2) == "Ed") {
        sig.algorithm = SignatureAlgorithm::ed25519;
    } else if (bytes.substr(0, 2) == "ED") {
        sig.algorithm = SignatureAlgorithm::ed25519Prehashed;
    } else {
        return std::string("the signature uses an unsupported algorithm");
    }
    copyInto(sig.keyId, bytes.substr(2, 8));
    copyInto(sig.signature, bytes.substr(10, 64));
    if (!ls[2].starts_with(trustedPrefix)) return std::string("the signature has no trusted comment");
    sig.trustedComment = std::string(ls[2].substr(trustedPrefix.size()));
    std::string global;
    // This line holds the bare 64 signature bytes, with no algorithm or key id in front.
    if (auto err = decodeExact(ls[3], 64, "global signature", global); !err.empty()) return err;
    copyInto(sig.globalSignature, global);
    return sig;
}

OrError<PublicKey> parsePublicKey(std::string_view encoded) {
    std::string text;
    if (auto err = fileText(encoded, "public key", text); !err.empty()) return err;
    return parsePublicKeyFile(text);
}

OrError<Signature> parseSignature(std::string_view encoded) {
    std::string text;
    if (auto err = fileText(encoded, "signature", text); !err.empty()) return err;
    return parseSignatureFile(text);
}

std::string verifySignature(const PublicKey& key, const Signature& sig, std::string_view data) {
    if (!sodiumReady()) return "the signature library could not be initialised";
    // Compared first so that a package signed with another key gets a message naming both ids. A
    // matching id proves nothing by itself; the checks below do.
    if (sig.keyId != key.keyId) {
        return "the package was signed with key " + keyIdText(sig.keyId) + ", not with the update key " +
               keyIdText(key.keyId);
    }
    const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t msgLen = data.size();
    unsigned char digest[crypto_generichash_BYTES_MAX];
    if (sig.algorithm == SignatureAlgorithm::ed25519Prehashed) {
        // The full 64-byte output without a key is BLAKE2b-512. From here on the digest stands in
        // for the data as the signed message.
        crypto_generichash(digest, sizeof digest, msg, msgLen, nullptr, 0);
        msg = digest;
        msgLen = sizeof digest;
    }
    if (crypto_sign_verify_detached(sig.signature.data(), msg, msgLen, key.key.data()) != 0) {
        return "the package's signature does not match its contents";
    }
    // The signed message is the 64 raw signature bytes followed by the comment, so a 20-byte
    // comment makes 84 bytes. This ties the comment to this one signature, and it cannot be moved
    // to another.
    std::string signedComment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signedComment += sig.trustedComment;
    if (crypto_sign_verify_detached(sig.globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(signedComment.data()),
                                    signedComment.size(), key.key.data()) != 0) {
        return "the signature's trusted comment does not match its global signature";
    }
    return {};
}

std::string keyIdText(const KeyId& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Goes from the last byte to the first: an id stored as 01 23 45 67 89 AB CD EF prints as
    // "EFCDAB8967452301".
    for (std::size_t i = id.size(); i-- > 0;) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 0xf];
    }
    return out;
}

}  // namespace zembu::shell::update
