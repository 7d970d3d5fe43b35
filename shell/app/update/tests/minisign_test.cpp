/*
 * Checks the parsing of minisign keys and signatures, and the verification of data, against texts
 * made here with libsodium. TestSigner derives a key pair from one seed byte and writes both text
 * formats; line() and withLine() then cut out or replace single lines to damage them. verifyText()
 * parses the key, parses the signature and verifies, in that order, and folds the outcome into one
 * string that is empty on success. The tests compare that string.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "common/base64.hpp"
#include "shell/app/update/minisign.hpp"

namespace zembu::shell::update {
namespace {

// A key pair from a fixed seed, and minisign texts made with it.
struct TestSigner {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The bytes are printed last to first, so 01 to 08 reads as 0807060504030201 in the key's
    // comment and in keyIdText().
    std::string keyId = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

    // The same seed byte gives the same pair, so two signers made from 9 differ only once a test
    // changes the key id of one.
    explicit TestSigner(unsigned char seedByte) {
        // sodium_init returns 1 when the library is already set up, which happens from the second
        // signer on, so 1 must pass as well as 0.
        EXPECT_GE(sodium_init(), 0);
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), seedByte);
        crypto_sign_seed_keypair(pk, sk, seed);
    }

    std::string publicKeyFile() const {
        // The blob is 2 bytes of algorithm, 8 of key id and 32 of key: 42 bytes, or 56 base64
        // characters without padding.
        std::string blob = "Ed" + keyId + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key 0807060504030201\n" + base64Encode(blob) + "\n";
    }

    std::string sign(std::string_view data, bool prehash, const std::string& comment = "timestamp:1\tfile:p.tar.gz") const {
        unsigned char sig[crypto_sign_BYTES];
        // Prehashed signatures cover the 64-byte BLAKE2b digest of the data and are marked ED;
        // plain ones cover the data itself and are marked Ed.
        if (prehash) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        }
        std::string sigBytes(reinterpret_cast<char*>(sig), sizeof sig);
        // The second signature covers the bytes of the first one followed by the trusted comment,
        // so a changed comment fails even when the package signature still fits.
        std::string global = sigBytes + comment;
        unsigned char globalSig[crypto_sign_BYTES];
        crypto_sign_detached(globalSig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);
        return "untrusted comment: signature from a test key\n" + base64Encode((prehash ? "ED" : "Ed") + keyId + sigBytes) +
               "\ntrusted comment: " + comment + "\n" +
               base64Encode(std::string(reinterpret_cast<char*>(globalSig), sizeof globalSig)) + "\n";
    }
};

// Replaces line `n` (0-based) of a text.
std::string withLine(const std::string& text, int n, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A line counts only when a newline ends it. Text after the last newline is dropped, and n
    // must be below the number of newlines.
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start = nl + 1) ) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    lines[static_cast<std::size_t>(n)] = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Takes a 0-based line number and returns the line without its newline. The text must hold at
// least n newlines, because a failed find plus 1 wraps to 0 and starts over at the first line.
std::string line(const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

std::string verifyText(const std::string& keyText, const std::string& sigText, std::string_view data) {
    auto key = parsePublicKey(keyText);
    // The prefixes tell a parse error in the key or the signature from an error of the
    // verification itself, which comes back without one. A bad key ends the call before the
    // signature is looked at.
    if (auto* e = std::get_if<std::string>(&key)) return "key: " + *e;
    auto sig = parseSignature(sigText);
    if (auto* e = std::get_if<std::string>(&sig)) return "sig: " + *e;
    return verifySignature(std::get<PublicKey>(key), std::get<Signature>(sig), data);
}

const std::string package = "the package bytes\n";

TEST(Minisign, AcceptsGoodSignaturesInEveryEncoding) {
    TestSigner signer(7);
    for (bool prehash : {false, true}) {
        SCOPED_TRACE(prehash ? "prehashed" : "plain");
        const auto sig = signer.sign(package, prehash);
        EXPECT_EQ(verifyText(signer.publicKeyFile(), sig, package), "");
        EXPECT_EQ(verifyText(base64Encode(signer.publicKeyFile()), base64Encode(sig), package), "");
        // Windows line ends and a missing final line break.
        std::string crlf;
        // Turns each newline into a carriage return and newline; erasing the last two characters
        // then drops the final line break altogether.
        for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        crlf.erase(crlf.size() - 2);
        EXPECT_EQ(verifyText(signer.publicKeyFile(), crlf, package), "");
    }
    EXPECT_EQ(base64Encode(signer.publicKeyFile()).size(), 152u) << "the size of the key setting";
    EXPECT_EQ(keyIdText(std::get<PublicKey>(parsePublicKey(signer.publicKeyFile())).keyId), "0807060504030201");
}

TEST(Minisign, RefusesBadSignatures) {
    TestSigner signer(7), impostor(9), foreign(9);
    // The impostor keeps the signer's id with another key, so only the signature itself can give
    // it away. The foreign signer has the impostor's key under an id of its own, and the id is
    // what the error must name.
    foreign.keyId = std::string("\x11\x12\x13\x14\x15\x16\x17\x18", 8);
    const std::string key = signer.publicKeyFile();
    const std::string good = signer.sign(package, false);
    const std::string goodPrehashed = signer.sign(package, true);
    const std::string sigLine = line(good, 1);
    auto sigBlob = base64Decode(sigLine).bytes;
    // Changes the decoded bytes and encodes them again, so the line stays valid base64 and the
    // defect lies in the blob alone, as when Ed becomes EX.
    auto blobWith = [&](std::function<void(std::string&)> change) {
        std::string b = sigBlob;
        change(b);
        return withLine(good, 1, base64Encode(b));
    };

    struct Row {
        const char* name;
        std::string key;
        std::string sig;
        std::string data;
        const char* error;  // a part of the answer
    };
    // The cuts at 60 and 40 characters fall on a 4-character boundary, so the rest is still valid
    // base64: 45 of the 74 signature bytes, 30 of the 64 global signature bytes and 30 of the 42
    // key bytes. The Xd key has the full 42 bytes, which leaves its algorithm letters as the
    // defect.
    const Row rows[] = {
        {"tampered package", key, good, package + "x", "does not match its contents"},
        {"tampered prehashed package", key, goodPrehashed, "The package bytes\n", "does not match its contents"},
        {"empty package", key, good, "", "does not match its contents"},
        {"another key with the same id", key, impostor.sign(package, false), package, "does not match its contents"},
        {"wrong key id", key, foreign.sign(package, false), package,
         "signed with key 1817161514131211, not with the update key 0807060504030201"},
        {"tampered trusted comment", key, withLine(good, 2, "trusted comment: timestamp:2\tfile:p.tar.gz"), package,
         "trusted comment does not match"},
        {"trusted comment line missing its prefix", key, withLine(good, 2, "comment: timestamp:1"), package,
         "no trusted comment"},
        {"truncated signature", key, good.substr(0, good.size() / 2), package, "sig: "},
        {"signature of three lines", key, good.substr(0, good.find("\ntrusted comment") + 1), package,
         "not in minisign format"},
        {"signature line cut short", key, withLine(good, 1, sigLine.substr(0, 60)), package, "sig: the signature"},
        {"global signature cut short", key, withLine(good, 3, line(good, 3).substr(0, 40)), package,
         "global signature"},
        {"wrong algorithm", key, blobWith([](std::string& b) { b[1] = 'X'; }), package, "unsupported algorithm"},
        {"bad base64 in the signature line", key, withLine(good, 1, "!!" + sigLine.substr(2)), package,
         "not valid base64"},
        {"bad base64 around the file", key, "%%%not base64%%%", package, "sig: the signature is not valid base64"},
        {"no untrusted comment", key, withLine(good, 0, "comment: x"), package, "not in minisign format"},
        {"extra lines", key, good + "more\n", package, "extra lines"},
        {"key of the wrong algorithm", withLine(key, 1, base64Encode("Xd" + std::string(40, 'k'))), good, package,
         "key: the public key is not an Ed25519 key"},
        {"key cut short", withLine(key, 1, line(key, 1).substr(0, 40)), good, package, "key: "},
        {"key in bad base64", "abc$", good, package, "key: the public key is not valid base64"},
        {"empty key", "", good, package, "key: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = verifyText(r.key, r.sig, r.data);
        EXPECT_NE(got, "");
        EXPECT_NE(got.find(r.error), std::string::npos) << got;
    }
}

}  // namespace
}  // namespace zembu::shell::update
