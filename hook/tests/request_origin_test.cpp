#include "front/request_origin.hpp"

#include <gtest/gtest.h>

namespace zembu::hook {
namespace {

TEST(RequestOrigin, Table) {
    using V = OriginVerdict;
    using O = std::optional<std::string_view>;
    struct Row {
        // An absent header (std::nullopt) and an empty one are different inputs: a missing Origin
        // can be allowed, while an empty one is foreignOrigin.
        O host;
        O origin;
        V want;
    };
    const Row rows[] = {
        {"127.0.0.1:24543", std::nullopt, V::allowed},
        {"localhost:24543", std::nullopt, V::allowed},
        {"LocalHost:24543", std::nullopt, V::allowed},
        {"127.0.0.1:24543", "http://127.0.0.1:24543", V::allowed},
        {"127.0.0.1:24543", "http://localhost:24543", V::allowed},
        {"127.0.0.1:24543", "HTTP://127.0.0.1:24543", V::allowed},
        // DNS rebinding and other names for the same address
        {std::nullopt, std::nullopt, V::foreignHost},
        {"", std::nullopt, V::foreignHost},
        {"evil.example:24543", std::nullopt, V::foreignHost},
        {"127.0.0.1", std::nullopt, V::foreignHost},
        {"127.0.0.1:24545", std::nullopt, V::foreignHost},
        {"localhost:24544", std::nullopt, V::foreignHost},
        // what a forward of ours to local port 24544 serves is no page of ours
        {"127.0.0.1:24544", std::nullopt, V::foreignHost},
        {"127.0.0.1:24543", "http://127.0.0.1:24544", V::foreignOrigin},
        {"127.0.0.2:24543", std::nullopt, V::foreignHost},
        {"[::1]:24543", std::nullopt, V::foreignHost},
        {"127.0.0.1:24543 ", std::nullopt, V::foreignHost},
        {"evil.example:24543", "http://127.0.0.1:24543", V::foreignHost},
        // cross-site pages
        {"127.0.0.1:24543", "http://evil.example", V::foreignOrigin},
        {"127.0.0.1:24543", "https://127.0.0.1:24543", V::foreignOrigin},
        {"127.0.0.1:24543", "null", V::foreignOrigin},
        {"127.0.0.1:24543", "", V::foreignOrigin},
        {"127.0.0.1:24543", "http://", V::foreignOrigin},
        {"127.0.0.1:24543", "http://127.0.0.1:24543/", V::foreignOrigin},
        {"127.0.0.1:24543", "http://127.0.0.1:24543.evil.example", V::foreignOrigin},
        {"127.0.0.1:24543", "http://localhost:24544", V::foreignOrigin},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.host.value_or("<none>")) + " / " + std::string(r.origin.value_or("<none>")));
        // The Host decides first: evil.example:24543 with an otherwise acceptable Origin still
        // wants foreignHost.
        EXPECT_EQ(checkRequestOrigin(r.host, r.origin, 24543), r.want);
    }
}

// The Host that the table accepts is foreign once the server listens on 5000, so the port must
// come from the argument.
TEST(RequestOrigin, FollowsTheListeningPort) {
    EXPECT_EQ(checkRequestOrigin("127.0.0.1:5000", "http://localhost:5000", 5000), OriginVerdict::allowed);
    EXPECT_EQ(checkRequestOrigin("127.0.0.1:24543", std::nullopt, 5000), OriginVerdict::foreignHost);
}

}  // namespace
}  // namespace zembu::hook
