/*
 * Chooses the first page from the stored settings, in falling order of preference: the last
 * session path, the chat view when an active host is set, then the server URL as given. The text
 * overload only parses and hands over to the object overload. Each result is built on a copy of
 * the server URL, so the stored settings can change the path, query and fragment but not the
 * scheme, host or port.
 */
#include "shell/app/core/landing_url.hpp"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "shell/app/core/settings_keys.hpp"
#include "shell/embedded_server/http_head.hpp"

namespace zembu::shell {

std::string landingUrl(std::string_view serverUrl, const boost::json::object& settings) {
    std::string server(serverUrl);
    auto base = boost::urls::parse_absolute_uri(server);
    if (!base) return server;

    if (const auto* last = settings.if_contains(lastSessionPathKey); last && last->is_string()) {
        std::string_view stored = last->as_string();
        auto ref = boost::urls::parse_relative_ref(stored);
        // The relative reference must itself begin with the session prefix, so a stored absolute
        // URL or one starting with "//host" is passed over.
        if (stored.starts_with("/session/") && ref) {
            // Checked after the dot segments are gone: the web view would
            // remove them anyway, and "/session/../x" is no session.
            std::string path = http::removeDotSegments(ref->encoded_path());
            if (path.starts_with("/session/")) {
                boost::urls::url out(*base);
                out.set_encoded_path(path);
                if (ref->has_query()) {
                    out.set_encoded_query(ref->encoded_query());
                } else {
                    // Drops a query the server URL may carry, so that only the stored one can
                    // appear.
                    out.remove_query();
                }
                if (ref->has_fragment()) {
                    out.set_encoded_fragment(ref->encoded_fragment());
                } else {
                    out.remove_fragment();
                }
                return std::string(out.buffer());
            }
        }
    }
    if (const auto* host = settings.if_contains(activeHostKey);
        host && host->is_string() && !host->as_string().empty()) {
        boost::urls::url out(*base);
        out.set_path("/session/main");
        out.set_query("view=chat");
        out.remove_fragment();
        return std::string(out.buffer());
    }
    return server;
}

std::string landingUrl(std::string_view serverUrl, const std::optional<std::string>& settingsJson) {
    if (!settingsJson) return std::string(serverUrl);
    boost::system::error_code ec;
    auto settings = boost::json::parse(*settingsJson, ec);
    if (ec || !settings.is_object()) return std::string(serverUrl);
    return landingUrl(serverUrl, settings.as_object());
}

}  // namespace zembu::shell
