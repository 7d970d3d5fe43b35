/*
 * Checks how agent events become records. JSON deliveries are decoded by eventFrom and fed to
 * AgentRecords::apply with a plain number as the time, so order and age depend on the test and not
 * on a clock. The tests then look at the ids, the states, the cut texts, who is dropped when the
 * table is full, and the saved form.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agents/agent_records.hpp"

namespace zembu::hook {
namespace {

namespace json = boost::json;

// A decoding failure is recorded without stopping the test, and an empty event comes back, so a
// table of rows runs on to its end.
AgentEvent eventFrom(std::string_view text) {
    std::string error;
    auto e = decodeAgentEvent(json::parse(text), error);
    EXPECT_TRUE(e) << text << ": " << error;
    return e ? *e : AgentEvent{};
}

TEST(AgentRecords, EventNamesToStates) {
    struct Row {
        std::string name;
        std::optional<AgentState> want;
    };
    // Names come in several spellings, such as PreToolUse and post_tool_use, and a bare state name
    // like "waiting" maps to itself. A nullopt row is a name that yields no state.
    const Row rows[] = {
        {"UserPromptSubmit", AgentState::working}, {"PreToolUse", AgentState::working},
        {"post_tool_use", AgentState::working},    {"Notification", AgentState::waiting},
        {"PermissionRequest", AgentState::waiting}, {"Stop", AgentState::done},
        {"SessionEnd", AgentState::done},          {"agent-turn-complete", AgentState::done},
        {"error", AgentState::failed},             {"SubagentStop", std::nullopt},
        {"PreCompact", std::nullopt},              {"", std::nullopt},
        {"waiting", AgentState::waiting},          {"start", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(stateForEvent(r.name), r.want);
    }
}

TEST(AgentRecords, DecodingRefusesWhatIsNoEvent) {
    // In order: no object at the top, an event that is an array, one that is a string, one with
    // neither session id nor event name, one with both of the wrong type, and no event at all.
    // Each must also leave an error text.
    const std::string_view bad[] = {
        R"([])", R"({"event":[]})", R"({"event":"Stop"})", R"({"event":{"cwd":"/"}})",
        R"({"event":{"session_id":7,"hook_event_name":true}})", R"({"pane":"%1"})",
    };
    for (auto text : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(decodeAgentEvent(json::parse(text), error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(AgentRecords, KeysAndBoundedTexts) {
    AgentRecords records;
    struct Row {
        std::string delivery;
        std::optional<std::string> wantId;
    };
    // The session id wins even when a pane is given. Without it the id is built from socket and
    // pane, or from the pid, and a delivery with none of these gets no record.
    const Row rows[] = {
        {R"({"event":{"session_id":"s1","hook_event_name":"Stop"},"pane":"%4","tmuxSocket":"/t/default"})", "s1"},
        {R"({"event":{"hook_event_name":"Stop"},"pane":"%4","tmuxSocket":"/t/default"})", "pane:/t/default:%4"},
        {R"({"event":{"hook_event_name":"Stop"},"agentPid":4321})", "pid:4321"},
        {R"({"event":{"hook_event_name":"Stop"}})", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.delivery);
        EXPECT_EQ(records.apply(eventFrom(r.delivery), 1000), r.wantId);
    }
    // Long texts are cut, never inside a UTF-8 sequence; unknown fields are kept within a bound.
    json::object big{{"session_id", "long"}, {"hook_event_name", "UserPromptSubmit"},
                     {"message", std::string(5000, 'm')}};
    std::string euro;
    // 400 signs of three bytes make 1200 bytes. A cut at 200 would fall inside the 67th sign, so
    // 66 signs remain, which is 198 bytes.
    for (int i = 0; i < 400; ++i) euro += "\xe2\x82\xac";
    big["prompt"] = euro;
    big["small"] = 1;
    big["huge"] = std::string(10000, 'h');
    auto id = records.apply(eventFrom(json::serialize(json::object{{"event", big}})), 2000);
    // Must stop the test on a mismatch, because the pointer found under this id is dereferenced
    // below without a null check.
    ASSERT_EQ(id, "long");
    const AgentRecord* r = records.find("long");
    EXPECT_EQ(r->title.size(), 198u);  // whole three-byte signs only, at most 200 bytes
    EXPECT_EQ(r->lastMessage.size(), 1000u);
    // Fields with a place of their own, like prompt and message, do not show up again in raw, and
    // the 10000-byte one is left out whole and not cut.
    EXPECT_EQ(json::serialize(r->raw), R"({"small":1})");
}

TEST(AgentRecords, BoundedOldestFinishedFirstAndOrdered) {
    AgentRecords records;
    // The JSON is joined from plain strings, so id and event must hold nothing that needs
    // escaping.
    auto add = [&](const std::string& id, const std::string& event, std::int64_t at) {
        records.apply(eventFrom(R"({"event":{"session_id":")" + id + R"(","hook_event_name":")" + event + R"("}})"), at);
    };
    add("old-working", "PreToolUse", 1);
    add("old-done", "Stop", 2);
    // Together with the two above this fills the table exactly. The last id is "a" plus maxAgents
    // - 3, so the "a197" expected below goes with a limit of 200.
    for (std::size_t i = 0; i < AgentRecords::maxAgents - 2; ++i) add("a" + std::to_string(i), "PreToolUse", 10 + i);
    EXPECT_EQ(records.size(), AgentRecords::maxAgents);
    add("new", "Notification", 1000);
    EXPECT_EQ(records.size(), AgentRecords::maxAgents);
    // The finished record goes although old-working has the earlier time, 1 against 2. With no
    // finished one left, the next add pushes out the oldest working one.
    EXPECT_EQ(records.find("old-done"), nullptr);
    EXPECT_NE(records.find("old-working"), nullptr);
    add("newer", "PreToolUse", 1001);
    EXPECT_EQ(records.find("old-working"), nullptr);

    auto list = records.ordered();
    ASSERT_GE(list.size(), 3u);
    // Waiting comes before working even though "newer" has the later time, 1001 against 1000.
    // Among the working ones the latest comes first.
    EXPECT_EQ(list[0]->id, "new");
    EXPECT_EQ(list[1]->id, "newer");
    EXPECT_EQ(list[2]->id, "a197");

    // Saved and read back alike; broken entries are skipped.
    json::value saved = records.toJson();
    // One entry has an unknown state and the next is no object. Both must vanish on reading
    // without costing the good entries.
    saved.as_object()["agents"].as_array().push_back(json::object{{"id", "x"}, {"state", "sleeping"}});
    saved.as_object()["agents"].as_array().push_back(json::string("junk"));
    AgentRecords back = AgentRecords::fromJson(saved);
    EXPECT_EQ(json::serialize(back.toJson()), json::serialize(records.toJson()));
    EXPECT_EQ(AgentRecords::fromJson(json::parse("[1,2]")).size(), 0u);
}

}  // namespace
}  // namespace zembu::hook
