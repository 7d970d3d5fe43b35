#pragma once
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

namespace zembu {

// boost::urls::parse_uri without a leniency of Boost.URL 1.81 (boostorg/url
// issue 680): it reads "http://h:80x/p" as port 80 and a path "x/p" that does
// not start with "/", where RFC 3986 and browsers refuse the URL.
inline boost::system::result<boost::urls::url_view> parseUri(std::string_view s) {
    auto parsed = boost::urls::parse_uri(s);
    if (parsed && parsed->has_authority() && !parsed->encoded_path().empty() &&
        !parsed->encoded_path().starts_with('/'))
        return boost::urls::grammar::error::invalid;
    return parsed;
}

}  // namespace zembu
