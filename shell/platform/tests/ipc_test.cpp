/*
 * Covers answerPageCall, which passes a call from the page to an IpcHandler and turns the
 * handler's answer into an IpcReply with a success flag and text. Handlers answer through a
 * function, not a return value. The tests therefore look at how arguments and answers are
 * converted, at what a throwing or empty handler yields, and at answers that come late or twice.
 */
#include "shell/platform/ipc.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zembu::shell::platform {
namespace {

TEST(PageCall, PassesArgumentsAndAnswers) {
    // The handler echoes what it was given, so the rows show how arguments arrive.
    const IpcHandler echo = [](std::string_view name, const boost::json::value& args, std::string_view pageUrl,
                               IpcReplyFn reply) {
        // A std::string answer is a failure and its text goes out as it is; a JSON value is a
        // success and goes out serialized.
        if (name == "refuse") return reply(std::string("Refused from ") + std::string(pageUrl));
        reply(boost::json::object{{"name", name}, {"args", args}});
    };
    struct Row {
        const char* name;
        // A null pointer stands for a call without arguments and arrives as an empty object, while
        // text that isn't JSON arrives as null. The handler runs in both cases.
        const char* argsJson;
        bool ok;
        std::string text;
    } rows[] = {
        {"retry_boot", nullptr, true, R"({"name":"retry_boot","args":{}})"},
        {"retry_boot", R"({"a":[1,"x"]})", true, R"({"name":"retry_boot","args":{"a":[1,"x"]}})"},
        {"retry_boot", "not json", true, R"({"name":"retry_boot","args":null})"},
        {"", "7", true, R"({"name":"","args":7})"},
        {"refuse", nullptr, false, "Refused from http://127.0.0.1:4000/"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + (r.argsJson ? r.argsJson : "(none)"));
        IpcReply got;
        // Counted as well as kept, since got alone would hide a second reply.
        int replies = 0;
        answerPageCall(echo, r.name, r.argsJson, "http://127.0.0.1:4000/", [&](IpcReply reply) {
            got = std::move(reply);
            ++replies;
        });
        EXPECT_EQ(replies, 1);
        EXPECT_EQ(got.ok, r.ok);
        EXPECT_EQ(got.text, r.text);
    }
}

TEST(PageCall, AnythingThrownBecomesInternalError) {
    const IpcHandler throwsError = [](std::string_view, const boost::json::value&, std::string_view, IpcReplyFn) {
        throw std::runtime_error("boom");
    };
    const IpcHandler throwsOther = [](std::string_view, const boost::json::value&, std::string_view, IpcReplyFn) {
        // Not a std::exception, so a catch for that type alone would let it through.
        throw 42;
    };
    // Holds no function; calling it must end in the same reply as a handler that throws.
    const IpcHandler missing;
    for (const IpcHandler* handler : {&throwsError, &throwsOther, &missing}) {
        ::testing::internal::CaptureStderr();
        IpcReply got;
        answerPageCall(*handler, "retry_boot", nullptr, "", [&](IpcReply reply) { got = std::move(reply); });
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(got.ok);
        // The page gets this fixed text and not the "boom" of the exception; stderr names the call
        // that failed.
        EXPECT_EQ(got.text, "Internal error");
        EXPECT_TRUE(err.starts_with("page call retry_boot failed")) << err;
    }
}

// A handler may answer later, from another thread, and only its first
// answer counts; one that throws after answering keeps that answer.
TEST(PageCall, LateAndRepeatedAnswers) {
    IpcReplyFn kept;
    std::vector<IpcReply> got;
    answerPageCall([&](std::string_view, const boost::json::value&, std::string_view,
                       IpcReplyFn reply) { kept = std::move(reply); },
                   "show_app_menu", nullptr, "", [&](IpcReply r) { got.push_back(std::move(r)); });
    // Returning without an answer is no failure: nothing is sent until kept is called.
    EXPECT_TRUE(got.empty());
    // Joined at once, so got is read only after the thread has ended and needs no lock.
    std::thread([&] {
        kept(boost::json::value(nullptr));
        kept(std::string("too late"));
    }).join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].text, "null");

    got.clear();
    ::testing::internal::CaptureStderr();
    answerPageCall([](std::string_view, const boost::json::value&, std::string_view, IpcReplyFn reply) {
                       // The answer is already out when the exception comes, so no "Internal
                       // error" follows it, but the failure is still logged.
                       reply(std::string("Invalid menu request"));
                       throw std::runtime_error("after the answer");
                   },
                   "show_app_menu", nullptr, "", [&](IpcReply r) { got.push_back(std::move(r)); });
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("page call show_app_menu failed"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "Invalid menu request");
}

}  // namespace
}  // namespace zembu::shell::platform
