#include "shell/platform/ipc.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <stdexcept>

namespace zembu::shell::platform {
namespace {

TEST(PageCall, PassesArgumentsAndAnswers) {
    // The handler echoes what it was given, so the rows show how arguments arrive.
    const IpcHandler echo = [](std::string_view name, const boost::json::value& args,
                               std::string_view pageUrl) -> IpcResult {
        if (name == "refuse") return std::string("Refused from ") + std::string(pageUrl);
        return boost::json::object{{"name", name}, {"args", args}};
    };
    struct Row {
        const char* name;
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
        IpcReply got = answerPageCall(echo, r.name, r.argsJson, "http://127.0.0.1:4000/");
        EXPECT_EQ(got.ok, r.ok);
        EXPECT_EQ(got.text, r.text);
    }
}

TEST(PageCall, AnythingThrownBecomesInternalError) {
    const IpcHandler throwsError = [](std::string_view, const boost::json::value&, std::string_view) -> IpcResult {
        throw std::runtime_error("boom");
    };
    const IpcHandler throwsOther = [](std::string_view, const boost::json::value&, std::string_view) -> IpcResult {
        throw 42;
    };
    const IpcHandler missing;
    for (const IpcHandler* handler : {&throwsError, &throwsOther, &missing}) {
        ::testing::internal::CaptureStderr();
        IpcReply got = answerPageCall(*handler, "retry_boot", nullptr, "");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, "Internal error");
        EXPECT_TRUE(err.starts_with("page call retry_boot failed")) << err;
    }
}

}  // namespace
}  // namespace zembu::shell::platform
