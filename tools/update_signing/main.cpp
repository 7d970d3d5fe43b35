// Makes Ed25519 key pairs and signs files in minisign's format, for tests
// of the desktop updater and for test builds. The secret key file is this
// tool's own (unencrypted) format, not minisign's.
//
//   zembu-update-sign keygen <prefix>            writes <prefix>.pub, <prefix>.key;
//                                                prints the public key setting (base64)
//   zembu-update-sign sign [--prehash] [--raw] [--comment <text>] [--key-id <16 hex>] <prefix.key> <file>
//                                                prints the signature as a feed carries
//                                                it (base64), or its file text with --raw
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/whole_file.hpp"

namespace {

// Returns 2 so callers can pass it straight on as the exit code; unreadable or unwritable files
// and a bad key give 1 instead.
int usage() {
    std::fputs(
        "usage: zembu-update-sign keygen <prefix>\n"
        "       zembu-update-sign sign [--prehash] [--raw] [--comment <text>] [--key-id <16 hex>] <key> <file>\n",
        stderr);
    return 2;
}

// Leaves `out` untouched when the read fails.
bool readFile(const std::string& path, std::string& out) {
    zembu::FileBytes read = zembu::readWholeFile(path);
    if (read.error != 0) return false;
    out = std::move(read.bytes);
    return true;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Prints the 8 id bytes from last to first, as a little-endian number: bytes 01 02 03 04 05 06 07
// 08 become "0807060504030201". The --key-id parsing in sign() reverses this order, so the two
// must change together.
std::string hexId(const unsigned char* id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 0xf];
    }
    return out;
}

int keygen(const std::string& prefix) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
    // Both blobs are a 2-byte tag, the 8-byte id, then the key: 42 bytes for the public one and 74
    // for the secret one. sign() relies on these offsets.
    std::string pub = "Ed";
    pub.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(pk), sizeof pk);
    std::string sec = "Ed";
    sec.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(sk), sizeof sk);
    const std::string pubText = "untrusted comment: minisign public key " + hexId(id) + "\n" + zembu::base64Encode(pub) + "\n";
    const std::string secText = "untrusted comment: zembu-update-sign secret key " + hexId(id) + "\n" +
                                zembu::base64Encode(sec) + "\n";
    if (!writeFile(prefix + ".pub", pubText) || !writeFile(prefix + ".key", secText)) {
        std::fprintf(stderr, "cannot write %s.pub / %s.key\n", prefix.c_str(), prefix.c_str());
        return 1;
    }
    // The whole two-line .pub text is encoded again here, so the printed setting is base64 around
    // text that already holds a base64 line.
    std::cout << zembu::base64Encode(pubText) << "\n";
    return 0;
}

int sign(const std::vector<std::string>& args) {
    bool prehash = false, raw = false;
    std::string comment, keyIdOverride;
    std::vector<std::string> rest;
    // Options may stand before, between or after the two paths. An unknown option, or a last one
    // lacking its value, lands in `rest` and counts towards the two paths expected below.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--prehash") {
            prehash = true;
        } else if (args[i] == "--raw") {
            raw = true;
        } else if (args[i] == "--comment" && i + 1 < args.size()) {
            comment = args[++i];
        } else if (args[i] == "--key-id" && i + 1 < args.size()) {
            keyIdOverride = args[++i];
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.size() != 2) return usage();
    std::string keyText, data;
    if (!readFile(rest[0], keyText) || !readFile(rest[1], data)) {
        std::fprintf(stderr, "cannot read %s or %s\n", rest[0].c_str(), rest[1].c_str());
        return 1;
    }
    auto nl = keyText.find('\n');
    // Without a newline `nl` is npos and `nl + 1` wraps to 0, so this substr stays valid; the
    // check after decoding then rejects the file.
    auto line = keyText.substr(nl + 1);
    line = line.substr(0, line.find('\n'));
    auto decoded = zembu::base64Decode(line);
    // The exact size of 74 bytes is what makes the reads at offsets 2 (id) and 10 (key) below stay
    // in bounds.
    if (nl == std::string::npos || !decoded.error.empty() || decoded.bytes.size() != 2 + 8 + crypto_sign_SECRETKEYBYTES) {
        std::fprintf(stderr, "%s is not a secret key of this tool\n", rest[0].c_str());
        return 1;
    }
    unsigned char id[8];
    std::memcpy(id, decoded.bytes.data() + 2, 8);
    if (!keyIdOverride.empty()) {
        // Tests use a foreign key id to check that it is refused.
        if (keyIdOverride.size() != 16) return usage();
        // The first hex pair goes to id[7], the last to id[0]. Only the id written into the
        // signature changes; the signing key stays the same.
        for (int i = 0; i < 8; ++i) id[7 - i] = static_cast<unsigned char>(std::stoul(keyIdOverride.substr(i * 2, 2), nullptr, 16));
    }
    // Points into `decoded`, which must therefore outlive both signing calls.
    const auto* sk = reinterpret_cast<const unsigned char*>(decoded.bytes.data() + 10);

    unsigned char sig[crypto_sign_BYTES];
    if (prehash) {
        // Unkeyed BLAKE2b at its full 64 bytes; the signature then covers this digest instead of
        // the file's bytes.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    } else {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    // An empty --comment also gets this default. Only the last path component is kept:
    // "out/app.zip" is recorded as "app.zip".
    if (comment.empty()) {
        auto slash = rest[1].find_last_of('/');
        comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" +
                  (slash == std::string::npos ? rest[1] : rest[1].substr(slash + 1));
    }
    // The second signature covers the 64 raw bytes of the first one followed by the comment,
    // without the "trusted comment: " label. This ties the comment to this signature, so the text
    // printed below must be exactly the one signed here.
    std::string global(reinterpret_cast<char*>(sig), sizeof sig);
    global += comment;
    unsigned char globalSig[crypto_sign_BYTES];
    crypto_sign_detached(globalSig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);

    // The tag tells a verifier whether to hash the file first ("ED") or check its bytes directly
    // ("Ed"), so it must match the branch taken above.
    std::string sigBlob = prehash ? "ED" : "Ed";
    sigBlob.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(sig), sizeof sig);
    const std::string text = "untrusted comment: signature from zembu-update-sign secret key\n" +
                             zembu::base64Encode(sigBlob) + "\ntrusted comment: " + comment + "\n" +
                             zembu::base64Encode(std::string(reinterpret_cast<char*>(globalSig), sizeof globalSig)) +
                             "\n";
    // The raw text already ends in a newline; the base64 form needs one added.
    std::cout << (raw ? text : zembu::base64Encode(text) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must run before any other libsodium call. It returns 1 when already initialised, so only a
    // negative result is a failure.
    if (sodium_init() < 0) return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
    if (!args.empty() && args[0] == "sign") return sign({args.begin() + 1, args.end()});
    return usage();
}
