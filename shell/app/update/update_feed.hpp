#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zembu::shell::update {

// The platform key this program reads in a feed's "platforms".
inline constexpr std::string_view feedPlatform = "linux-x86_64";

// One release as the feed describes it for this platform.
struct FeedRelease {
    std::string version;
    std::string notes;
    std::string pubDate;
    std::string url;        // the package: a tar.gz of the program folder
    std::string signature;  // minisign signature of the package, base64 of its file text
};

// A feed that is well formed but has no package for this platform.
struct NoPackageForPlatform {
    std::string version;
};

using FeedAnswer = std::variant<FeedRelease, NoPackageForPlatform, std::string>;

// Parses the feed document:
//   {"version": "1.2.0", "notes": "...", "pub_date": "2024-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// "notes" and "pub_date" may be absent; the version must be semver. Answers
// an error text for anything else.
FeedAnswer parseFeed(std::string_view json);

// Whether the updater may fetch `url`: http or https with a host, and
// plain http only to a loopback host (127.0.0.0/8, [::1], localhost).
// Anything reached over the network must come over TLS: the signature
// proves who made a package, not that it is the newest one.
std::optional<std::string> fetchUrlProblem(std::string_view url);

}  // namespace zembu::shell::update
