#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zembu::bridge::log {

using Attr = std::pair<std::string_view, std::string>;

// Structured records on stderr: time=... level=INFO msg="..." key=value ...
void info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void error(std::string_view msg, std::initializer_list<Attr> attrs = {});

}  // namespace zembu::bridge::log
