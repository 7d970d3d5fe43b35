#pragma once
#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app/commands/menu_description.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

// How the page sends one named argument.
enum class ArgType {
    string,           // a JSON string, required
    optionalString,   // a JSON string, null or absent (no value)
    unsignedInteger,  // a non-negative integral JSON number
    number,           // any JSON number, as a double
    menuSpec,         // an object: the MenuSpec record
};

struct Param {
    std::string_view name;
    ArgType type = ArgType::string;
};

// One decoded argument; std::monostate is an absent optional string.
using ArgValue = std::variant<std::monostate, std::string, std::uint64_t, double, MenuSpec>;

// The arguments of one call, in the order of the command's table row.
struct CommandArgs {
    static constexpr std::size_t capacity = 3;
    std::array<ArgValue, capacity> values;

    const std::string& string(std::size_t i) const { return std::get<std::string>(values[i]); }
    std::optional<std::string> optionalString(std::size_t i) const {
        if (const auto* s = std::get_if<std::string>(&values[i])) return *s;
        return std::nullopt;
    }
    std::uint64_t unsignedInteger(std::size_t i) const { return std::get<std::uint64_t>(values[i]); }
    double number(std::size_t i) const { return std::get<double>(values[i]); }
    const MenuSpec& menuSpec(std::size_t i) const { return std::get<MenuSpec>(values[i]); }
};

// Decodes the arguments named by `params` (up to the first empty name) from
// the page's argument object, in order. The first that is missing or of
// the wrong type gives "invalid argument `NAME` of command `COMMAND`:
// expected ...".
OrError<CommandArgs> decodeCommandArgs(std::string_view command,
                                                         const std::array<Param, CommandArgs::capacity>& params,
                                                         const boost::json::value& args);

}  // namespace zembu::shell
