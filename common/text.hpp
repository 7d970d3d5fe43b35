#pragma once
#include <string>
#include <string_view>

// Small text checks both programs' parsers need; no I/O, no locale.
namespace zembu {

// Space, tab, CR, LF, form feed and vertical tab: the C locale's white space,
// whatever locale the process runs in.
bool isAsciiSpace(char c);

std::string_view trimSpace(std::string_view s);

// Skips white space, then returns the run of non-white-space that follows
// (empty at the end) and moves `rest` past it.
std::string_view nextWord(std::string_view& rest);

// Well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Percent-decoding as lenient as browsers are with what they send: a '%' not
// followed by two hex digits stays as written.
std::string percentDecode(std::string_view s);
// One form-encoded component: '+' is a space, then percentDecode.
std::string formDecode(std::string_view s);

}  // namespace zembu
