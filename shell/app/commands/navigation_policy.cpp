/*
 * Judges URLs against the shell's known origins and builds one page event. navigationPolicy copies
 * the shared addresses out of ShellState, lets decideNavigation judge the target without touching
 * any state, and stores the target again if it was allowed. Each lock is dropped at the end of its
 * own if statement, so the decision runs with no lock held. The stored URL feeds the next
 * decision, which lets the window stay on an origin it has already reached.
 */
#include "shell/app/commands/navigation_policy.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/object.hpp>

#include "common/uri.hpp"
#include "shell/app/commands/script_json.hpp"
#include "shell/app/core/desktop_url.hpp"

namespace zembu::shell {

namespace {

using boost::algorithm::iequals;

bool webScheme(std::string_view url) {
    auto parsed = parseUri(url);
    return parsed && (iequals(parsed->scheme(), "http") || iequals(parsed->scheme(), "https"));
}

// Plain http on this machine: development servers and the daemon's pages.
bool loopbackHttp(std::string_view url) {
    auto parsed = parseUri(url);
    if (!parsed || !iequals(parsed->scheme(), "http") || !parsed->has_authority()) return false;
    const std::string_view host = parsed->encoded_host();  // an IPv6 host keeps its brackets
    return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool sameOriginAs(std::string_view target, const std::optional<std::string>& other) {
    return other && sameOrigin(target, *other);
}

}  // namespace

platform::NavigationDecision decideNavigation(std::string_view target, const std::optional<std::string>& override,
                                              const std::optional<std::string>& embeddedUrl,
                                              const std::optional<std::string>& lastAllowed) {
    if (sameOriginAs(target, override) || loopbackHttp(target) || sameOriginAs(target, embeddedUrl) ||
        isPackedAssetOrigin(target) || sameOriginAs(target, lastAllowed))
        return {.allow = true};
    return {.allow = false, .openExternally = webScheme(target)};
}

platform::NavigationDecision navigationPolicy(std::string_view target, ShellState& state) {
    std::optional<std::string> embedded;
    if (auto slot = state.embeddedUrl.lock()) embedded = **slot;
    std::optional<std::string> last;
    if (auto slot = state.lastAllowedUrl.lock()) last = **slot;
    auto decision = decideNavigation(target, desktopUrlOverride(), embedded, last);
    // A refused target must not be stored: its origin would then pass the lastAllowed test on the
    // next try.
    if (decision.allow)
        if (auto slot = state.lastAllowedUrl.lock()) **slot = std::string(target);
    return decision;
}

bool newWindowOpensExternally(std::string_view target) { return webScheme(target); }

std::vector<std::string> notificationPages(ShellState& state) {
    std::vector<std::string> pages;
    // The first test is for the lock, the second for an address; before the embedded server is
    // known the list holds at most the override.
    if (auto slot = state.embeddedUrl.lock(); slot && **slot) pages.push_back(***slot);
    if (auto override = desktopUrlOverride()) pages.push_back(*override);
    return pages;
}

std::string openFailedScript(std::string_view url, std::string_view error) {
    // Both come from outside (the page's link, GIO's message): JSON made safe for a script.
    const boost::json::object detail{{"url", url}, {"error", error}};
    return "window.dispatchEvent(new CustomEvent('zembu:open-failed', { detail: " + scriptJson(detail) + " }));";
}

}  // namespace zembu::shell
