/*
 * Turns the text of an update feed into a release, a note that nothing is packaged for this
 * platform, or an error text. parseFeed works from the outside in: the JSON, the top-level
 * strings, the semantic version, the platform entry and last the package URL, and the first
 * problem found is the answer. fetchUrlProblem stands apart because the updater also applies it to
 * the feed endpoint. Nothing here keeps state between calls.
 */
#include "shell/app/update/update_feed.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "shell/app/update/semver.hpp"
#include "common/or_error.hpp"

namespace zembu::shell::update {

namespace {

// A string member: absent is nullopt; present but not a string is an error.
OrError<std::optional<std::string>> stringMember(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    // A JSON null counts as absent, so "notes": null is accepted while "version": null is reported
    // as missing.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return "\"" + std::string(key) + "\" is not a string";
    // The explicit optional matters: a bare std::string would be taken as the error alternative.
    return std::optional<std::string>(std::string(v->get_string()));
}

bool isLoopbackHost(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            return u.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6:
            return u.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name:
            return u.encoded_host() == "localhost";
        default:
            return false;
    }
}

}  // namespace

FeedAnswer parseFeed(std::string_view json) {
    boost::system::error_code ec;
    auto doc = boost::json::parse(json, ec);
    if (ec) return "the update feed is not valid JSON: " + ec.message();
    auto* root = doc.if_object();
    if (!root) return std::string("the update feed is not a JSON object");

    FeedRelease release;
    struct Field {
        std::string_view key;
        std::string* out;
        bool required;
    };
    const Field fields[] = {
        {"version", &release.version, true},
        {"notes", &release.notes, false},
        {"pub_date", &release.pubDate, false},
    };
    for (const auto& f : fields) {
        auto got = stringMember(*root, f.key);
        if (auto* err = std::get_if<std::string>(&got)) return "the update feed's " + *err;
        auto& value = std::get<0>(got);
        if (!value) {
            if (f.required) return "the update feed has no \"" + std::string(f.key) + "\"";
            continue;
        }
        *f.out = std::move(*value);
    }
    // refreshStagedUpdate dereferences parseSemVer of this version without testing it, so it
    // relies on this check.
    if (!parseSemVer(release.version)) {
        return "the update feed's version \"" + release.version + "\" is not a semantic version";
    }

    auto* platforms = root->if_contains("platforms");
    if (!platforms || !platforms->is_object()) return std::string("the update feed has no \"platforms\" object");
    auto* entry = platforms->get_object().if_contains(feedPlatform);
    // A missing or null entry is a normal answer, not an error; an entry of another type that is
    // not an object is refused below.
    if (!entry || entry->is_null()) return NoPackageForPlatform{release.version};
    auto* platform = entry->if_object();
    if (!platform) return "the update feed's \"" + std::string(feedPlatform) + "\" entry is not an object";
    for (auto [key, out] : {std::pair{std::string_view("url"), &release.url},
                            std::pair{std::string_view("signature"), &release.signature}}) {
        auto got = stringMember(*platform, key);
        if (auto* err = std::get_if<std::string>(&got)) return "the update feed's " + *err;
        auto& value = std::get<0>(got);
        if (!value || value->empty()) {
            return "the update feed's \"" + std::string(feedPlatform) + "\" entry has no \"" + std::string(key) + "\"";
        }
        *out = std::move(*value);
    }
    if (auto problem = fetchUrlProblem(release.url)) return "the update feed's package URL " + *problem;
    return release;
}

std::optional<std::string> fetchUrlProblem(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return "\"" + std::string(url) + "\" is not an absolute URL";
    const auto& u = *parsed;
    if (u.scheme_id() != boost::urls::scheme::https && u.scheme_id() != boost::urls::scheme::http) {
        return "\"" + std::string(url) + "\" is neither http nor https";
    }
    if (!u.has_authority() || u.encoded_host().empty()) return "\"" + std::string(url) + "\" has no host";
    if (u.scheme_id() == boost::urls::scheme::http && !isLoopbackHost(u)) {
        return "\"" + std::string(url) + "\" is plain http to a host that is not this machine; https is required";
    }
    return std::nullopt;
}

}  // namespace zembu::shell::update
