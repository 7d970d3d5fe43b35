#pragma once
#include <cstdint>
#include <string>

namespace zembu::bridge {

inline constexpr std::int64_t maxClientCols = 500;
inline constexpr std::int64_t maxClientRows = 200;

// A size the client asked for: `value` when it is 1 to `limit`, else 0.
int clientSize(std::int64_t value, std::int64_t limit);
// A size from the query (decimal digits only), else 0.
int querySize(const std::string& text, std::int64_t limit);

}  // namespace zembu::bridge
