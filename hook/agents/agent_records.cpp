/*
 * Turns the JSON events of agent CLIs into a bounded list of records, one per agent, and writes
 * that list to JSON and back. decodeAgentEvent checks an event and shortens its fields, then
 * AgentRecords::apply finds or creates the matching record, merges the event into it and trims the
 * list. fromJson applies the same field limits and the same trim to a stored list. Nothing here
 * locks, and the pointers from find and ordered point into records_, so they must not be kept
 * across a call that changes the list.
 */
#include "agents/agent_records.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace zembu::hook {

namespace json = boost::json;

namespace {

// These limits count bytes, not characters. Prompts share the title's limit because a prompt can
// become the title.
constexpr std::size_t titleLimit = 200;
constexpr std::size_t messageLimit = 1000;
constexpr std::size_t fieldLimit = 512;
// The unknown fields kept per agent, serialised.
constexpr std::size_t rawLimit = 4096;

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string bounded(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    // s[n] is the first byte cut off, and it exists because s is longer than the limit. If it
    // continues a sequence, n moves back to that sequence's first byte, which is dropped too. With
    // limit 200 and a two-byte character at 199 and 200, the result has 199 bytes.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

// The first key that holds a string wins, even an empty string, and values of other types are
// passed over. firstOf differs in that it also skips empty strings.
std::string stringAt(const json::object& o, std::initializer_list<std::string_view> keys, std::size_t limit) {
    for (auto k : keys) {
        if (auto* v = o.if_contains(k); v && v->is_string()) return bounded(v->as_string(), limit);
    }
    return {};
}

// The field names read from an agent CLI's event (Claude Code's hooks,
// Codex's notify and alike); every other field goes to `raw`.
constexpr std::array sessionKeys{std::string_view("session_id"), std::string_view("sessionId"),
                                 std::string_view("thread-id"), std::string_view("thread_id")};
constexpr std::array eventKeys{std::string_view("hook_event_name"), std::string_view("hookEventName"),
                               std::string_view("event"), std::string_view("type")};
// Must match the fields decodeAgentEvent reads: a key read there but not listed here would be
// stored a second time in `raw`.
constexpr std::array otherKeys{std::string_view("title"),   std::string_view("prompt"),
                               std::string_view("message"), std::string_view("last-assistant-message"),
                               std::string_view("input-messages"), std::string_view("tool_name"),
                               std::string_view("cwd"),     std::string_view("error")};

bool readKey(std::string_view k) {
    auto in = [k](const auto& keys) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    return in(sessionKeys) || in(eventKeys) || in(otherKeys);
}

std::string firstOf(const json::object& o, const auto& keys, std::size_t limit) {
    for (auto k : keys) {
        if (auto* v = o.if_contains(k); v && v->is_string() && !v->as_string().empty())
            return bounded(v->as_string(), limit);
    }
    return {};
}

// Lower case without '-', '_' and spaces: "PreToolUse", "pre_tool_use" and "pre-tool-use" agree.
std::string folded(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '-' || c == '_' || c == ' ') continue;
        // Only ASCII letters are lowered, so the result doesn't depend on the locale and other
        // bytes stay as they are.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Exact match against the names agentStateName writes, so "Done" is not accepted here, although
// stateForEvent would take it.
std::optional<AgentState> stateNamed(std::string_view name) {
    for (auto s : {AgentState::working, AgentState::waiting, AgentState::done, AgentState::failed})
        if (agentStateName(s) == name) return s;
    return std::nullopt;
}

// Anything that is not a signed 64-bit integer, such as a fraction or a string, reads as 0, the
// same as a missing field.
std::int64_t intAt(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v && v->is_int64() ? v->as_int64() : 0;
}

}  // namespace

std::string_view agentStateName(AgentState s) {
    switch (s) {
        case AgentState::working: return "working";
        case AgentState::waiting: return "waiting";
        case AgentState::done: return "done";
        case AgentState::failed: return "failed";
    }
    // Reached only by a value that has no case above.
    return "working";
}

// "PreToolUse" folds to "pretooluse" and means working. An unknown name gives no state, and apply
// then leaves the record's state alone.
std::optional<AgentState> stateForEvent(std::string_view eventName) {
    const std::string e = folded(eventName);
    // Claude Code's hook events, Codex's notify, and the states' own names.
    for (std::string_view w : {"userpromptsubmit", "pretooluse", "posttooluse", "working"})
        if (e == w) return AgentState::working;
    for (std::string_view w : {"notification", "permissionrequest", "waiting"})
        if (e == w) return AgentState::waiting;
    for (std::string_view w : {"stop", "sessionend", "agentturncomplete", "done"})
        if (e == w) return AgentState::done;
    for (std::string_view w : {"error", "failed", "failure"})
        if (e == w) return AgentState::failed;
    return std::nullopt;
}

// Expects two levels: the outer object says where the agent runs (pane, tmux names, pid), and its
// "event" is the agent's own object. On failure `error` says why; on success it is left untouched.
std::optional<AgentEvent> decodeAgentEvent(const json::value& v, std::string& error) {
    const json::object* outer = v.if_object();
    const json::value* inner = outer ? outer->if_contains("event") : nullptr;
    if (!inner || !inner->is_object()) {
        error = "want {\"event\": {...}} with the agent's event object";
        return std::nullopt;
    }
    const json::object& o = inner->as_object();
    AgentEvent e;
    e.sessionId = firstOf(o, sessionKeys, fieldLimit);
    e.eventName = firstOf(o, eventKeys, fieldLimit);
    // Either one is enough to go on: apply can still identify an agent without a session id by its
    // pane or pid.
    if (e.sessionId.empty() && e.eventName.empty()) {
        error = "the event has neither a session id nor an event name";
        return std::nullopt;
    }
    e.title = stringAt(o, {"title"}, titleLimit);
    e.prompt = stringAt(o, {"prompt"}, titleLimit);
    // Used only when there is no prompt string: the first element of the array stands in, provided
    // it is a string.
    if (auto* m = o.if_contains("input-messages"); e.prompt.empty() && m && m->is_array() && !m->as_array().empty() &&
                                                   m->as_array().front().is_string())
        e.prompt = bounded(m->as_array().front().as_string(), titleLimit);
    e.message = stringAt(o, {"message", "last-assistant-message", "error"}, messageLimit);
    e.toolName = stringAt(o, {"tool_name"}, fieldLimit);
    e.cwd = stringAt(o, {"cwd"}, fieldLimit);
    // The agent's own directory wins over the one in the outer object.
    if (e.cwd.empty()) e.cwd = stringAt(*outer, {"cwd"}, fieldLimit);
    e.pane = stringAt(*outer, {"pane"}, fieldLimit);
    e.tmuxSocket = stringAt(*outer, {"tmuxSocket"}, fieldLimit);
    e.tmuxSession = stringAt(*outer, {"tmuxSession"}, fieldLimit);
    e.tmuxWindow = stringAt(*outer, {"tmuxWindow"}, fieldLimit);
    e.agentPid = intAt(*outer, "agentPid");
    // An estimate of the serialised size: 2 for the braces, and 4 per field for the key's quotes,
    // the colon and the comma.
    std::size_t used = 2;
    for (const auto& kv : o) {
        if (readKey(kv.key())) continue;
        const std::size_t cost = kv.key().size() + json::serialize(kv.value()).size() + 4;
        // Skips just this field, so a later, smaller one may still fit: at 4000 bytes used, a
        // field costing 200 is left out but one costing 50 is kept.
        if (used + cost > rawLimit) continue;
        used += cost;
        e.raw.emplace(kv.key(), kv.value());
    }
    return e;
}

// Merges one event into its agent's record and returns the record's id. Without a session id, pane
// "%3" on socket "/tmp/a" becomes "pane:/tmp/a:%3"; the socket is part of it because separate tmux
// servers reuse pane numbers. The pid is the last resort, and with none of the three nothing is
// changed.
std::optional<std::string> AgentRecords::apply(const AgentEvent& e, std::int64_t nowMs) {
    std::string id = e.sessionId;
    if (id.empty() && !e.pane.empty()) id = "pane:" + e.tmuxSocket + ":" + e.pane;
    if (id.empty() && e.agentPid > 0) id = "pid:" + std::to_string(e.agentPid);
    if (id.empty()) return std::nullopt;
    auto it = std::find_if(records_.begin(), records_.end(), [&](const AgentRecord& r) { return r.id == id; });
    if (it == records_.end()) {
        AgentRecord r;
        r.id = id;
        r.firstSeen = nowMs;
        records_.push_back(std::move(r));
        // Adding a record can invalidate iterators, so `it` is taken anew.
        it = records_.end() - 1;
    }
    AgentRecord& r = *it;
    if (auto s = stateForEvent(e.eventName)) r.state = *s;
    // A title replaces the old one, but a prompt only fills an empty title, so the first prompt
    // stays until a real title comes.
    if (!e.title.empty()) r.title = e.title;
    else if (r.title.empty() && !e.prompt.empty()) r.title = e.prompt;
    if (!e.message.empty()) r.lastMessage = e.message;
    if (!e.eventName.empty()) r.lastEvent = e.eventName;
    if (!e.toolName.empty()) r.toolName = e.toolName;
    // Only values the event carries are copied, so an event that leaves out the pane or folder
    // doesn't erase what is known.
    for (auto [to, from] : {std::pair{&r.pane, &e.pane}, {&r.tmuxSocket, &e.tmuxSocket},
                            {&r.tmuxSession, &e.tmuxSession}, {&r.tmuxWindow, &e.tmuxWindow}, {&r.cwd, &e.cwd}})
        if (!from->empty()) *to = *from;
    if (e.agentPid > 0) r.agentPid = e.agentPid;
    for (const auto& kv : e.raw) r.raw[kv.key()] = kv.value();
    // When the merged fields grow too large, the older ones are dropped and only this event's
    // remain, which decodeAgentEvent has already held down.
    if (json::serialize(r.raw).size() > rawLimit) r.raw = e.raw;
    r.lastSeen = nowMs;
    ++r.events;
    // Trimming may move or erase records, so `r` and `it` must not be used after it. It can even
    // drop the record just updated, if that one is finished and the others are not.
    trim();
    return id;
}

// The oldest finished agents go first, then the oldest of any state.
void AgentRecords::trim() {
    while (records_.size() > maxAgents) {
        auto finished = [](const AgentRecord& r) { return r.state == AgentState::done || r.state == AgentState::failed; };
        // Orders finished before unfinished, then by last sighting, so the minimum is the next to
        // go: a done agent seen at 900 is dropped before a working one seen at 100.
        auto older = [&](const AgentRecord& a, const AgentRecord& b) {
            if (finished(a) != finished(b)) return finished(a);
            return a.lastSeen < b.lastSeen;
        };
        records_.erase(std::min_element(records_.begin(), records_.end(), older));
    }
}

bool AgentRecords::forget(std::string_view id) {
    auto it = std::find_if(records_.begin(), records_.end(), [&](const AgentRecord& r) { return r.id == id; });
    if (it == records_.end()) return false;
    records_.erase(it);
    return true;
}

// Gives null for an unknown id.
const AgentRecord* AgentRecords::find(std::string_view id) const {
    for (const auto& r : records_)
        if (r.id == id) return &r;
    return nullptr;
}

std::vector<const AgentRecord*> AgentRecords::ordered() const {
    std::vector<const AgentRecord*> out;
    for (const auto& r : records_) out.push_back(&r);
    // Waiting agents come first, then the most recently seen. The id settles ties, so that the
    // order doesn't depend on where the records are stored.
    std::stable_sort(out.begin(), out.end(), [](const AgentRecord* a, const AgentRecord* b) {
        const bool wa = a->state == AgentState::waiting, wb = b->state == AgentState::waiting;
        if (wa != wb) return wa;
        if (a->lastSeen != b->lastSeen) return a->lastSeen > b->lastSeen;
        return a->id < b->id;
    });
    return out;
}

// fromJson reads these same keys, so a field renamed or added here needs the same change there to
// survive a reload.
json::value toJson(const AgentRecord& r) {
    return json::object{{"id", r.id},
                        {"state", agentStateName(r.state)},
                        {"title", r.title},
                        {"lastMessage", r.lastMessage},
                        {"lastEvent", r.lastEvent},
                        {"toolName", r.toolName},
                        {"pane", r.pane},
                        {"tmuxSocket", r.tmuxSocket},
                        {"tmuxSession", r.tmuxSession},
                        {"tmuxWindow", r.tmuxWindow},
                        {"cwd", r.cwd},
                        {"agentPid", r.agentPid},
                        {"firstSeen", r.firstSeen},
                        {"lastSeen", r.lastSeen},
                        {"events", r.events},
                        {"raw", r.raw}};
}

json::value AgentRecords::toJson() const {
    json::array list;
    // The namespace is needed because the member toJson hides the free function of that name.
    for (const AgentRecord* r : ordered()) list.push_back(hook::toJson(*r));
    return json::object{{"agents", std::move(list)}};
}

// Lenient by design of its checks: a value of the wrong shape gives an empty list, and a bad item
// is skipped without losing the others.
AgentRecords AgentRecords::fromJson(const json::value& v) {
    AgentRecords out;
    const json::object* o = v.if_object();
    const json::value* list = o ? o->if_contains("agents") : nullptr;
    if (!list || !list->is_array()) return out;
    for (const auto& item : list->as_array()) {
        const json::object* a = item.if_object();
        if (!a) continue;
        AgentRecord r;
        r.id = stringAt(*a, {"id"}, fieldLimit);
        auto state = stateNamed(stringAt(*a, {"state"}, fieldLimit));
        // A record needs an id and a known state. Of two with the same id the first is kept.
        if (r.id.empty() || !state || out.find(r.id)) continue;
        r.state = *state;
        r.title = stringAt(*a, {"title"}, titleLimit);
        r.lastMessage = stringAt(*a, {"lastMessage"}, messageLimit);
        r.lastEvent = stringAt(*a, {"lastEvent"}, fieldLimit);
        r.toolName = stringAt(*a, {"toolName"}, fieldLimit);
        r.pane = stringAt(*a, {"pane"}, fieldLimit);
        r.tmuxSocket = stringAt(*a, {"tmuxSocket"}, fieldLimit);
        r.tmuxSession = stringAt(*a, {"tmuxSession"}, fieldLimit);
        r.tmuxWindow = stringAt(*a, {"tmuxWindow"}, fieldLimit);
        r.cwd = stringAt(*a, {"cwd"}, fieldLimit);
        r.agentPid = intAt(*a, "agentPid");
        r.firstSeen = intAt(*a, "firstSeen");
        r.lastSeen = intAt(*a, "lastSeen");
        r.events = intAt(*a, "events");
        // Oversized unknown fields are left out as a whole, while the record itself stays.
        if (auto* raw = a->if_contains("raw"); raw && raw->is_object() && json::serialize(*raw).size() <= rawLimit)
            r.raw = raw->as_object();
        out.records_.push_back(std::move(r));
    }
    // Done once everything is loaded, so that state and age decide which records go, not their
    // position in the list.
    out.trim();
    return out;
}

}  // namespace zembu::hook
