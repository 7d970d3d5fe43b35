/*
 * Turns listings, status files, ssh configuration and JSON that callers have already fetched into
 * records and lookup maps. The line-based parsers walk a shrinking string_view. The listing and
 * configuration parsers pass over lines they cannot use, while a wrong value in the JSON or on the
 * Uid line gives up the whole result. The two ssh configuration readers share one line feeder but
 * split lines differently: the name map cuts loosely at blanks and '=', the alias list follows
 * ssh's quoting. Keys of both name maps are lower-cased, so a host must be lower-cased before it
 * is looked up.
 */
#include "hostaccess/tunnel_parse.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"
#include "hostaccess/ssh_target.hpp"

namespace zembu::bridge {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// A decimal integer with an optional sign, as lsof's fields are read; 0
// when the text is not one or does not fit.
int decimalOrZero(std::string_view s) {
    // from_chars takes a '-' but no '+', so the plus is removed by hand. The second test refuses
    // "+-5", which would otherwise read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return 0;
    }
    // Read into a wider type first, so that 4294967297 is refused by the range test below instead
    // of wrapping to 1.
    long long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The number must fill the whole text: "8080x" stops early and gives 0, and so does an empty
    // string.
    if (ec != std::errc{} || p != s.data() + s.size()) return 0;
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(n);
}

std::string_view trimBrackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return s;
}

// An `n` value: "127.0.0.1:8080", "[::1]:8080", "*:5432", maybe with " (LISTEN)".
void readSocketName(std::string_view value, ListeningPort& into) {
    constexpr std::string_view listenSuffix = " (LISTEN)";
    if (value.ends_with(listenSuffix)) value.remove_suffix(listenSuffix.size());
    // The last colon divides host from port, because an IPv6 address has colons of its own:
    // "[::1]:8080" gives host ::1 and port 8080. Without a colon the record stays as it was.
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return;
    into.host = std::string(trimBrackets(value.substr(0, colon)));
    into.port = decimalOrZero(value.substr(colon + 1));
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // nextWord moves s past the word it returns, so an empty word means the text is used up.
    for (std::string_view w = nextWord(s); !w.empty(); w = nextWord(s)) out.push_back(w);
    return out;
}

// Counting '=' as a separator makes "HostName=box" and "HostName box" give the same two fields.
// Quotes have no meaning here.
bool isConfigSeparator(char c) { return c == ' ' || c == '\t' || c == '='; }

std::vector<std::string_view> configFields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isConfigSeparator(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isConfigSeparator(line[i])) ++i;
        // Separators at the end of a line leave i equal to start, and no empty field is added for
        // them.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool isHostPattern(std::string_view field) { return field.find_first_of("*?!") != std::string_view::npos; }

// Hands each line of a client configuration to `take`, trimmed. No
// configuration line is this long; a file that has one is not read further,
// so a binary file named config is not scanned to its end.
template <class F>
void forEachConfigLine(std::string_view text, F take) {
    constexpr std::size_t maxLine = 65536;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline uses up the rest of the text, which is what ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // The length is taken before trimming and without the newline: 65536 bytes still pass,
        // 65537 end the reading. Lines handed over earlier keep their effect.
        if (line.size() > maxLine) break;
        take(trimSpace(line));
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The arguments after a keyword as ssh splits them: at blanks outside
// quotes, "..." and '...' group, a backslash keeps a following quote,
// backslash (or, outside quotes, blank) as it is, and a '#' that starts an
// argument ends the line. nullopt for a quote left open, which ssh refuses.
std::optional<std::vector<std::string>> configArguments(std::string_view s) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < s.size()) {
        if (isBlank(s[i])) {
            ++i;
            continue;
        }
        // Only reached between arguments, so the '#' in "a#b" is an ordinary character.
        if (s[i] == '#') break;
        // Quoted and unquoted pieces that touch join into one argument: ab"c d"e becomes "abc de".
        // A bare "" still yields an argument, an empty one, so callers must expect empty strings.
        std::string arg;
        char quote = 0;
        for (; i < s.size(); ++i) {
            const char c = s[i];
            // The backslash is dropped and the next character taken literally, so it can neither
            // open nor close a quote nor end the argument. Before any other character the
            // backslash is itself kept, by the last branch.
            if (c == '\\' && i + 1 < s.size() &&
                (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' || (quote == 0 && s[i + 1] == ' '))) {
                arg += s[++i];
            } else if (quote == 0 && isBlank(c)) {
                // Leaves i on the blank, which the outer loop then skips.
                break;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else {
                arg += c;
            }
        }
        if (quote != 0) return std::nullopt;
        args.push_back(std::move(arg));
    }
    return args;
}

struct ConfigLine {
    std::string keyword;  // lower-cased
    std::vector<std::string> args;
};

// A trimmed line as ssh reads it: the keyword ends at a blank or '=', and
// one '=' with blanks around it may stand between it and its arguments. nullopt for
// a blank line, a comment or a line ssh would refuse.
std::optional<ConfigLine> splitConfigLine(std::string_view line) {
    if (line.empty() || line.starts_with('#')) return std::nullopt;
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end]) && line[end] != '=') ++end;
    std::string_view rest = line.substr(end);
    auto skipBlanks = [&rest] {
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    };
    skipBlanks();
    // At most one '=' is taken off: "Port = 22" gives the argument 22, but "Port == 22" gives "="
    // and "22".
    if (rest.starts_with('=')) {
        rest.remove_prefix(1);
        skipBlanks();
    }
    auto args = configArguments(rest);
    // end is 0 when the line starts with '=' and so has no keyword.
    if (!args || end == 0) return std::nullopt;
    return ConfigLine{lower(line.substr(0, end)), std::move(*args)};
}

// The status document is decoded as a typed record would be: member names
// match in any case, a later member overwrites an earlier one, null leaves a
// string as it was, and a value of the wrong type fails the whole document.
struct TailscalePeer {
    std::string hostName;
    std::string dnsName;
    std::vector<std::string> ips;
};
using PeerSlot = std::optional<TailscalePeer>;

bool decodeString(const boost::json::value& v, std::string& into) {
    // Success without touching `into`, so an earlier value survives a later null.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    into = std::string(v.get_string());
    return true;
}

bool decodeStrings(const boost::json::value& v, std::vector<std::string>& into) {
    // Cleared before the type is looked at, so a repeated member replaces the list instead of
    // adding to it, and null empties it.
    into.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& item : v.get_array()) {
        // A null element stays in the list as an empty string; addPeerNames drops it later because
        // it does not parse as an address.
        into.emplace_back();
        if (!decodeString(item, into.back())) return false;
    }
    return true;
}

bool decodePeer(const boost::json::value& v, PeerSlot& into) {
    if (v.is_null()) {
        into.reset();
        return true;
    }
    if (!v.is_object()) return false;
    // A slot that is already filled is kept. If "Self" and "self" both occur, the second
    // overwrites only the members it names, unless it is null, which empties the slot.
    if (!into) into.emplace();
    for (const auto& member : v.get_object()) {
        bool ok = true;
        if (equalFold(member.key(), "HostName")) ok = decodeString(member.value(), into->hostName);
        else if (equalFold(member.key(), "DNSName")) ok = decodeString(member.value(), into->dnsName);
        else if (equalFold(member.key(), "TailscaleIPs")) ok = decodeStrings(member.value(), into->ips);
        if (!ok) return false;
    }
    return true;
}

using PeerList = std::vector<std::pair<std::string, PeerSlot>>;

bool decodePeers(const boost::json::value& v, std::optional<PeerList>& into) {
    if (v.is_null()) {
        into.reset();
        return true;
    }
    if (!v.is_object()) return false;
    // "Peer" and "peer" in one document add to the same list; a null in between throws away what
    // was gathered.
    if (!into) into.emplace();
    for (const auto& member : v.get_object()) {
        // Each entry is decoded into a fresh slot, so a key met again replaces the earlier peer
        // whole, where decodePeer on a filled slot would merge.
        PeerSlot peer;
        if (!decodePeer(member.value(), peer)) return false;
        std::string key(member.key());
        // Keys are compared exactly, unlike member names. The linear search over a vector keeps
        // peers in document order, which decides who wins when two of them share a name.
        auto same = std::find_if(into->begin(), into->end(), [&](const auto& e) { return e.first == key; });
        if (same != into->end()) same->second = std::move(peer);
        else into->emplace_back(std::move(key), std::move(peer));
    }
    return true;
}

// Enters one machine under its addresses, its full DNS name and that name's first label. With
// HostName "Box" and DNSName "box.example.net." the keys box.example.net and box both lead to
// "Box". An entry already present under a key is overwritten.
void addPeerNames(const TailscalePeer& peer, std::map<std::string, std::string>& names) {
    std::string_view dns = peer.dnsName;
    if (dns.ends_with('.')) dns.remove_suffix(1);
    std::string dnsName = lower(dns);
    // This is a view into dnsName, which must stay alive and unchanged while it is used. The cast
    // matters: substr on the std::string itself would return a temporary and leave the view
    // dangling.
    std::string_view firstLabel = std::string_view(dnsName).substr(0, dnsName.find('.'));
    std::string display = peer.hostName.empty() ? std::string(firstLabel) : peer.hostName;
    // With neither a host name nor a DNS label there is nothing to show, so the addresses are not
    // entered either.
    if (display.empty()) return;
    for (const auto& ip : peer.ips) {
        boost::system::error_code ec;
        // The parse only tests that the text is an address. The key is the text itself in lower
        // case, not a normalized form, so a lookup must use the same spelling.
        boost::asio::ip::make_address(ip, ec);
        if (!ec) names[lower(ip)] = display;
    }
    if (dnsName.empty()) return;
    names[dnsName] = display;
    // Without a dot the label equals the full name, which was entered just above.
    if (dnsName.find('.') != std::string::npos && !firstLabel.empty()) names[std::string(firstLabel)] = display;
}

}  // namespace

std::vector<ListeningPort> parseLsofListening(std::string_view output) {
    std::vector<ListeningPort> out;
    ListeningPort current;
    auto finish = [&] {
        if (current.pid > 0 && current.port > 0) out.push_back(current);
    };
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        // A field needs its letter and at least one character of value; this also keeps line[0]
        // valid for the switch.
        if (line.size() < 2) continue;
        std::string_view value = line.substr(1);
        switch (line[0]) {
            case 'p':
                // The previous process is stored before the record is reset. At the first 'p' line
                // the record still has pid 0 and is dropped.
                finish();
                current = ListeningPort{};
                current.pid = decimalOrZero(value);
                break;
            case 'c': current.process = std::string(value); break;
            case 'n': readSocketName(value, current); break;
            default: break;
        }
    }
    // No line closes the last process, so it is stored here.
    finish();
    return out;
}

bool isSshTunnelListener(std::string_view processName) {
    std::string name = lower(processName);
    // The slash is part of the suffix, so /usr/bin/ssh passes and /usr/bin/autossh does not.
    return name == "ssh" || name.ends_with("/ssh");
}

std::string sshTunnelTarget(std::string_view commandLine) {
    auto w = words(commandLine);
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i] == "--" && i + 1 < w.size()) return std::string(w[i + 1]);
    // At least two words are required, so a bare "ssh" is not taken for its own target.
    if (w.size() >= 2 && matchesSshTargetPattern(w.back())) return std::string(w.back());
    return {};
}

std::string sshTargetHostPart(std::string_view target) {
    // Cuts at the last '@', so a user part may contain one itself: "a@b@[::1]" gives ::1.
    if (auto at = target.rfind('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
    if (target.starts_with('[')) target.remove_prefix(1);
    if (target.ends_with(']')) target.remove_suffix(1);
    return std::string(target);
}

std::map<std::string, std::string> parseSshConfigNames(std::string_view text) {
    std::map<std::string, std::string> names;
    std::string alias;
    forEachConfigLine(text, [&](std::string_view line) {
        if (line.empty() || line.starts_with('#')) return;
        auto fields = configFields(line);
        if (fields.size() < 2) return;
        std::string keyword = lower(fields[0]);
        if (keyword == "host") {
            // Forgets the previous block first, so a HostName below a Host line of patterns only
            // is credited to no one.
            alias.clear();
            for (std::size_t i = 1; i < fields.size(); ++i) {
                // The first name that is not a pattern stands for the block: "Host *.lan box alt"
                // gives box.
                if (isHostPattern(fields[i])) continue;
                alias = std::string(fields[i]);
                break;
            }
        } else if (keyword == "hostname" && !alias.empty()) {
            std::string& entry = names[lower(fields[1])];
            // The alias is never empty here, so an empty entry is one that operator[] has just
            // made. A later block with the same HostName does not replace the first alias.
            if (entry.empty()) entry = alias;
        }
    });
    return names;
}

std::vector<SshConfigAlias> parseSshConfigAliases(std::string_view text) {
    std::vector<SshConfigAlias> aliases;
    std::unordered_set<std::string> seen;
    // The records the current Host line made; a Match block, or a Host of
    // patterns only, has none.
    std::size_t blockStart = 0, blockEnd = 0;
    auto give = [&](std::optional<std::string> SshConfigAlias::*member, const std::string& value) {
        // An empty value, as from HostName "", does not count as set, so a later one can still
        // fill the member.
        if (value.empty()) return;
        for (std::size_t i = blockStart; i < blockEnd; ++i)
            if (!(aliases[i].*member)) aliases[i].*member = value;  // ssh takes an option's first value
    };
    forEachConfigLine(text, [&](std::string_view line) {
        auto parsed = splitConfigLine(line);
        if (!parsed) return;
        const std::string& keyword = parsed->keyword;
        if (keyword == "host" || keyword == "match") {
            // For a Match line nothing is added, so the range comes out empty and the options
            // below it are ignored.
            blockStart = aliases.size();
            if (keyword == "host") {
                for (const std::string& name : parsed->args)
                    if (!name.empty() && !isHostPattern(name) && seen.insert(name).second)
                        aliases.push_back({name, {}, {}, {}});
            }
            blockEnd = aliases.size();
            return;
        }
        // A keyword without arguments is passed over; front() below needs at least one.
        if (parsed->args.empty()) return;
        const std::string& value = parsed->args.front();
        if (keyword == "hostname") give(&SshConfigAlias::hostName, value);
        else if (keyword == "user") give(&SshConfigAlias::user, value);
        else if (keyword == "port") give(&SshConfigAlias::port, value);
    });
    return aliases;
}

std::map<std::string, std::string> parseTailscaleNames(std::string_view json) {
    boost::json::parse_options options;
    // A stray byte in some machine's name then does not cost the whole document.
    options.allow_invalid_utf8 = true;
    // The library's default limit is 32 levels; a document nested deeper than the limit is a parse
    // error.
    options.max_depth = 10000;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(json, ec, {}, options);
    // A document that is just null counts as decoded and leads to an empty map as well.
    if (ec || !(doc.is_object() || doc.is_null())) return {};
    PeerSlot self;
    std::optional<PeerList> peers;
    if (doc.is_object()) {
        for (const auto& member : doc.get_object()) {
            bool ok = true;
            if (equalFold(member.key(), "Self")) ok = decodePeer(member.value(), self);
            else if (equalFold(member.key(), "Peer")) ok = decodePeers(member.value(), peers);
            if (!ok) return {};
        }
    }
    std::map<std::string, std::string> names;
    // Self goes in first, so a peer with the same address or name takes the entry over, and among
    // peers the later one wins.
    if (self) addPeerNames(*self, names);
    if (peers)
        for (const auto& [_, peer] : *peers)
            if (peer) addPeerNames(*peer, names);
    return names;
}

std::optional<ProcessUids> parseProcStatusUids(std::string_view status) {
    while (!status.empty()) {
        auto nl = status.find('\n');
        std::string_view line = status.substr(0, nl);
        status.remove_prefix(nl == std::string_view::npos ? status.size() : nl + 1);
        if (!line.starts_with("Uid:")) continue;
        // Removes "Uid:" itself, four characters.
        line.remove_prefix(4);
        ProcessUids ids;
        // The kernel lists real, effective, saved and filesystem ids in this order; the first two
        // words are read. For "Uid: 1000 0 0 0" the result is real 1000, effective 0.
        for (unsigned* field : {&ids.real, &ids.effective}) {
            std::string_view w = nextWord(line);
            auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), *field);
            // A missing or malformed id gives no answer at all, so a caller never sees a default
            // 0, which would mean root.
            if (w.empty() || ec != std::errc{} || p != w.data() + w.size()) return std::nullopt;
        }
        return ids;
    }
    return std::nullopt;
}

std::map<int, std::string> parsePsCommandLines(std::string_view output) {
    std::map<int, std::string> out;
    while (!output.empty()) {
        // With no newline left, find gives npos and min turns it into the end of the text; the min
        // below likewise keeps the removal within the text.
        const std::size_t end = std::min(output.find('\n'), output.size());
        // ps pads ids on the left to align them, so the line is trimmed before its first word is
        // read as the pid.
        std::string_view line = trimSpace(output.substr(0, end));
        output.remove_prefix(std::min(end + 1, output.size()));
        const std::size_t gap = line.find_first_of(" \t");
        int pid = 0;
        auto [at, ec] = std::from_chars(line.data(), line.data() + std::min(gap, line.size()), pid);
        // The first word must be a positive number to its last character, which passes over empty
        // lines and stray text.
        if (ec != std::errc{} || at != line.data() + std::min(gap, line.size()) || pid <= 0) continue;
        // "  42 ssh -N -- box" is stored as 42 with "ssh -N -- box". A line holding only a pid is
        // kept with an empty command, so the process still shows as present.
        out[pid] = gap == std::string_view::npos ? "" : std::string(trimSpace(line.substr(gap)));
    }
    return out;
}

}  // namespace zembu::bridge
