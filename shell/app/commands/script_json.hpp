#pragma once
#include <boost/json/value.hpp>
#include <string>

namespace zembu::shell {

// `value` as JSON text that can stand as an expression inside a page
// script: "<" is escaped so no "</script>" or "<!--" can end up in the
// text, and U+2028 and U+2029 are escaped because engines before ES2019
// end a string literal at them. Parsed back, it is the same JSON.
std::string scriptJson(const boost::json::value& value);

}  // namespace zembu::shell
