/*
 * Gives JSON texts and URLs to parseFeed and fetchUrlProblem and checks which kind of answer comes
 * back. parseFeed returns a release when the feed has a linux-x86_64 package, just the version
 * when it has no entry for that platform, or an error text. fetchUrlProblem returns no value for a
 * URL that may be fetched.
 */
#include <gtest/gtest.h>

#include "shell/app/update/update_feed.hpp"

namespace zembu::shell::update {
namespace {

TEST(UpdateFeed, ParsesTheRelease) {
    // The windows entry stands first and has another URL and signature, so taking the wrong entry
    // would show in the checks below.
    auto got = parseFeed(R"({"version":"1.2.0","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://cdn.test/a.zip","signature":"x"},
                     "linux-x86_64":{"url":"https://cdn.test/zembu-1.2.0.tar.gz","signature":"c2ln"}}})");
    ASSERT_TRUE(std::holds_alternative<FeedRelease>(got)) << std::get<std::string>(got);
    const auto& r = std::get<FeedRelease>(got);
    EXPECT_EQ(r.version, "1.2.0");
    EXPECT_EQ(r.notes, "Fixes");
    EXPECT_EQ(r.pubDate, "2024-05-01T12:00:00Z");
    EXPECT_EQ(r.url, "https://cdn.test/zembu-1.2.0.tar.gz");
    EXPECT_EQ(r.signature, "c2ln");
}

// A well-formed feed without this platform is an answer of its own, kept apart from the error text
// so that callers need not treat it as a failure.
TEST(UpdateFeed, NoEntryForThisPlatformIsNoUpdate) {
    auto got = parseFeed(R"({"version":"1.2.0","platforms":{"darwin-aarch64":{"url":"https://a.test/x","signature":"s"}}})");
    ASSERT_TRUE(std::holds_alternative<NoPackageForPlatform>(got));
    EXPECT_EQ(std::get<NoPackageForPlatform>(got).version, "1.2.0");
}

TEST(UpdateFeed, RefusesMalformedFeeds) {
    struct Row {
        const char* json;
        const char* error;  // a part of the error text
    };
    // An absent field and a field of the wrong type have different messages, and an empty
    // signature counts as absent. The version 1.2 is a string but has two numbers where a semantic
    // version needs three. Leaving out notes is no error: the rows without it fail for another
    // reason.
    const Row rows[] = {
        {"", "not valid JSON"},
        {"{\"version\":", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"platforms":{}})", "has no \"version\""},
        {R"({"version":12,"platforms":{}})", "\"version\" is not a string"},
        {R"({"version":"1.2","platforms":{}})", "is not a semantic version"},
        {R"({"version":"1.2.0","notes":5,"platforms":{}})", "\"notes\" is not a string"},
        {R"({"version":"1.2.0"})", "no \"platforms\" object"},
        {R"({"version":"1.2.0","platforms":[]})", "no \"platforms\" object"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":"x"}})", "entry is not an object"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "has no \"url\""},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.test/p"}}})", "has no \"signature\""},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.test/p","signature":""}}})",
         "has no \"signature\""},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"http://cdn.test/p","signature":"s"}}})",
         "https is required"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
         "neither http nor https"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"/relative","signature":"s"}}})",
         "not an absolute URL"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json);
        auto got = parseFeed(r.json);
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_NE(std::get<std::string>(got).find(r.error), std::string::npos) << std::get<std::string>(got);
    }
}

TEST(UpdateFeed, PlainHttpOnlyToThisMachine) {
    struct Row {
        const char* url;
        bool allowed;
    };
    const Row rows[] = {
        {"https://updates.example.test/desktop/latest.json", true},
        {"http://127.0.0.1:8080/desktop/latest.json", true},
        {"http://127.5.0.1/x", true},
        {"http://[::1]:9000/x", true},
        {"http://localhost:9000/x", true},
        {"http://localhost.evil.test/x", false},
        {"http://10.0.0.1/x", false},
        {"http://updates.example.test/x", false},
        {"ftp://127.0.0.1/x", false},
        {"https:///nohost", false},
        {"not a url", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        // No value means no objection, hence the negation.
        EXPECT_EQ(!fetchUrlProblem(r.url).has_value(), r.allowed);
    }
}

}  // namespace
}  // namespace zembu::shell::update
