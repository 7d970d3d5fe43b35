#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

// Request targets read the way browsers write them: characters such as
// `|`, `[` or a stray `%` arrive unencoded and must not make a request fail.
namespace zembu::bridge {

struct TargetParts {
    std::string_view path;   // as sent, not decoded
    std::string_view query;  // as sent, without '?'
};

// Path up to the first '?', query after it, any "#fragment" dropped. An
// absolute target ("http://host/p?q") gives the parts after its authority.
TargetParts splitTarget(std::string_view target);

// Paths and query components decode leniently (see common/text.hpp).
using zembu::formDecode;
using zembu::percentDecode;

// Value of the first pair of `rawQuery` whose decoded name is `key`; a pair
// without '=' has an empty value. nullopt when no pair has that name.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key);

// Maps "/gateway/X" to "/X"; other paths are returned unchanged.
std::string normaliseBridgePath(std::string_view decodedPath);

}  // namespace zembu::bridge
