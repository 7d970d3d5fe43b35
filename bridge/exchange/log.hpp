#pragma once
#include <exception>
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
// An error record for `failure` (the completion of a spawned coroutine) with
// its text as "err"; nothing when there was no failure.
void failure(std::string_view msg, std::exception_ptr failure);

}  // namespace zembu::bridge::log
