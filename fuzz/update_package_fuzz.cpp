// What an update feed and its downloads bring: the feed document, minisign
// signatures and the package itself, all read before anything is trusted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "shell/app/update/minisign.hpp"
#include "shell/app/update/package_entries.hpp"
#include "shell/app/update/update_feed.hpp"

using namespace zembu::shell::update;

namespace {

// The test key of tools/update_signing: no input made here can carry a
// signature it made, so every verification must fail.
const PublicKey& testKey() {
    static const PublicKey key = std::get<PublicKey>(parsePublicKeyFile(
        "untrusted comment: minisign public key 5EF7052D80BDED2A\n"
        "RWQq7b2ALQX3XvMJ5BYJi4q/CnwQlqlx84JlAN/4qVbB+jxQgq5guH0a\n"));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int which = in.ConsumeIntegralInRange(0, 3);
    switch (which) {
        case 0: {
            FeedAnswer answer = parseFeed(in.ConsumeRemainingBytesAsString());
            if (auto* release = std::get_if<FeedRelease>(&answer))
                FUZZ_CHECK(!release->version.empty() && !release->url.empty());
            break;
        }
        case 1: {
            const std::string signature = in.ConsumeRandomLengthString(4096);
            const std::string package = in.ConsumeRemainingBytesAsString();
            auto parsed = parseSignature(signature);
            if (auto* sig = std::get_if<Signature>(&parsed)) FUZZ_CHECK(!verifySignature(testKey(), *sig, package).empty());
            break;
        }
        case 2: {
            auto entries = checkPackage(in.ConsumeRemainingBytesAsString(), 1 << 20);
            if (auto* list = std::get_if<std::vector<PackageEntry>>(&entries))
                for (const PackageEntry& e : *list) {
                    auto normal = normalisedEntryPath(e.path);
                    FUZZ_CHECK(normal.has_value());
                    FUZZ_CHECK(("/" + *normal + "/").find("/../") == std::string::npos);
                    FUZZ_CHECK(!normal->starts_with("/"));
                }
            break;
        }
        default: {
            auto entries = listTarEntries(in.ConsumeRemainingBytesAsString());
            if (auto* list = std::get_if<std::vector<PackageEntry>>(&entries)) (void)entriesProblem(*list);
        }
    }
    return 0;
}
