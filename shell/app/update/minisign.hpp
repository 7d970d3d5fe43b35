#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/or_error.hpp"

// Detached Ed25519 signatures in minisign's text format.
//
// Public key file:  "untrusted comment: ..." line, then base64 of
//                   "Ed" | key id (8 bytes) | public key (32 bytes).
// Signature file:   "untrusted comment: ..." line, then base64 of
//                   "Ed" or "ED" | key id (8) | signature (64),
//                   "trusted comment: <text>" line, then base64 of the
//                   global signature (64) over signature | text.
// "ED" signs the BLAKE2b-512 hash of the file rather than the file itself.
namespace zembu::shell::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId keyId{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { ed25519, ed25519Prehashed };

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::ed25519;
    KeyId keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<std::uint8_t, 64> globalSignature{};
};

// Each parser answers the value or an error text.
OrError<PublicKey> parsePublicKeyFile(std::string_view text);
OrError<Signature> parseSignatureFile(std::string_view text);

// A key or signature as it travels in settings and feeds: base64 of the
// whole file text. A text that already starts with "untrusted comment:" is
// taken as the file itself.
OrError<PublicKey> parsePublicKey(std::string_view encoded);
OrError<Signature> parseSignature(std::string_view encoded);

// Checks `data` against the signature and its trusted comment; an empty
// string when both hold, else why not.
std::string verifySignature(const PublicKey& key, const Signature& sig, std::string_view data);

// Key ids are printed as minisign prints them: 16 upper-case hex digits of
// the id read as a little-endian number.
std::string keyIdText(const KeyId& id);

}  // namespace zembu::shell::update
