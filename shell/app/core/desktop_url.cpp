/*
 * Picks the desktop URL override out of the program's arguments and the environment, and compares
 * URLs by origin. The arguments are stored once under a mutex and copied out for each lookup, so
 * the choice itself works on plain values and holds no lock. A lookup before the arguments are
 * recorded sees only the environment. Both halves parse through parseUri, and a URL that fails
 * there yields no override and matches no origin.
 */
#include "shell/app/core/desktop_url.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/uri.hpp"

namespace zembu::shell {

using boost::algorithm::iequals;

namespace {

std::mutex argsMutex;
std::vector<std::string> programArgs;
// The override is read on every trust check; a bad value is reported once.
std::mutex warnedMutex;
std::vector<std::string> warnedValues;

// The value alone is the key, so a second reason for the same value stays silent. JSON quoting
// escapes control characters, which keeps the message on one line.
void warnOnce(const std::string& value, const std::string& why) {
    {
        std::lock_guard lock(warnedMutex);
        if (std::find(warnedValues.begin(), warnedValues.end(), value) != warnedValues.end()) return;
        warnedValues.push_back(value);
    }
    std::string msg = "Ignoring invalid desktop URL " + boost::json::serialize(boost::json::string(value)) + ": " + why + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
}

std::optional<std::uint32_t> effectivePort(const boost::urls::url_view& u) {
    if (u.has_port()) return u.port_number();
    std::string_view s = u.scheme();
    if (iequals(s, "http") || iequals(s, "ws")) return 80;
    if (iequals(s, "https") || iequals(s, "wss")) return 443;
    if (iequals(s, "ftp")) return 21;
    return std::nullopt;
}

}  // namespace

void setProgramArguments(std::vector<std::string> args) {
    std::lock_guard lock(argsMutex);
    programArgs = std::move(args);
}

std::optional<std::string> desktopUrlOverride() {
    std::vector<std::string> args;
    {
        std::lock_guard lock(argsMutex);
        args = programArgs;
    }
    return desktopUrlOverride(args, std::getenv("ZEMBU_DESKTOP_URL"));
}

std::optional<std::string> desktopUrlOverride(const std::vector<std::string>& args, const char* envValue) {
    std::optional<std::string> value;
    // The --url= form wins wherever it stands: for "--url a --url=b" the value is b.
    for (const auto& a : args)
        if (a.starts_with("--url=")) {
            value = a.substr(6);
            break;
        }
    if (!value) {
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i] == "--url") {
                // A trailing --url without a value leaves the choice to the environment.
                if (i + 1 < args.size()) value = args[i + 1];
                break;
            }
    }
    if (!value && envValue) value = envValue;
    if (!value) return std::nullopt;

    auto parsed = parseUri(*value);
    // The source is already chosen here, so a bad argument does not fall back to the environment
    // value.
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        warnOnce(*value, parsed ? "missing host" : parsed.error().message());
        return std::nullopt;
    }
    boost::urls::url u(*parsed);
    u.normalize_scheme();
    if (u.encoded_path().empty()) u.set_path_absolute(true);
    return std::string(u.buffer());
}

bool sameOrigin(std::string_view a, std::string_view b) {
    auto ua = parseUri(a);
    auto ub = parseUri(b);
    if (!ua || !ub) return false;
    if (!iequals(ua->scheme(), ub->scheme())) return false;
    if (ua->has_authority() != ub->has_authority()) return false;
    if (!iequals(ua->host(), ub->host())) return false;
    return effectivePort(*ua) == effectivePort(*ub);
}

bool isPackedAssetOrigin(std::string_view url) { return sameOrigin(url, packedOrigin); }

}  // namespace zembu::shell
