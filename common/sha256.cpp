#include "common/sha256.hpp"

#include <sodium.h>

namespace zembu {

std::string sha256Hex(std::string_view bytes) {
    // libsodium asks for it before any use; calls after the first return at once.
    (void)sodium_init();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace zembu
