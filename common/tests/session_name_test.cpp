#include "common/session_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zembu {
namespace {

// A new session's name is a valid session name with more limits on top.
TEST(SessionName, ANewNameIsAlsoAValidSessionName) {
    const std::string rows[] = {"main", "", "-x", "a.b", "a:b", "a b", "a;b", "a\tb", std::string(101, 'a'),
                                std::string(100, 'a'), std::string("a\0b", 3), "a$b", "a`b", "日本"};
    for (const std::string& name : rows) {
        SCOPED_TRACE(name);
        if (validNewSessionName(name)) EXPECT_TRUE(validMuxSession(name));
        EXPECT_EQ(validMuxSession(name), muxSessionError(name).empty());
    }
}

}  // namespace
}  // namespace zembu
