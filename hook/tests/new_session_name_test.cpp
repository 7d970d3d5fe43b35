#include <gtest/gtest.h>

#include <string>

#include "listing/tmux_servers.hpp"

namespace zembu::hook {
namespace {

// A name goes to tmux as an argument and back to pages in listings: no
// control character (a NUL would cut it short), nothing a shell or tmux reads.
TEST(NewSessionName, RefusesControlCharactersAndSyntax) {
    struct Row {
        std::string name;
        bool valid;
    } rows[] = {
        {"work", true},
        {"caf\xc3\xa9", true},
        {"a-b_c", true},
        {"", false},
        {std::string("a\0b", 3), false},
        {std::string("\0", 1), false},
        {"a\x1b[2Jb", false},
        {"a\rb", false},
        {"a\nb", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\x01", false},
        {"-x", false},
        {"a.b", false},
        {"a:b", false},
        {"a b", false},
        {"a;b", false},
        {"$x", false},
        {std::string(101, 'n'), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(validNewSessionName(r.name), r.valid);
    }
}

}  // namespace
}  // namespace zembu::hook
