#pragma once
#include <boost/json/value.hpp>
#include <string>

namespace zembu::bridge::gatewayapi {

// Compact JSON with `<`, `>` and `&` written as \u003c, \u003e, \u0026, so
// answers embed safely in HTML. Members keep their insertion order: records
// list them in declaration order, map-shaped bodies insert keys sorted.
std::string encodeJson(const boost::json::value& v);

}  // namespace zembu::bridge::gatewayapi
