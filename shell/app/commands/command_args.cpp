/*
 * Turns the page's JSON arguments into typed values for one command. Each parameter is looked up
 * by name, decoded by its declared type and stored at its own index, which is how CommandArgs'
 * accessors find it later. Decoding stops at the first mismatch, and the expected form is worked
 * into a single error text.
 */
#include "shell/app/commands/command_args.hpp"
#include "common/or_error.hpp"

#include <boost/json/object.hpp>
#include <cmath>

namespace zembu::shell {

namespace {

// A type of its own keeps a failure apart from a decoded string, which ArgValue can also hold.
struct Expected {
    std::string text;
};

// A double must be below 2^64 before the cast, since converting a value the target cannot hold is
// undefined behaviour.
std::optional<std::uint64_t> unsignedValue(const boost::json::value& v) {
    if (const auto* i = v.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    if (const auto* u = v.if_uint64()) return *u;
    // JSON has one number type: 3.0 is the integer 3, 3.5 is not one.
    if (const auto* d = v.if_double(); d && std::isfinite(*d) && *d >= 0 && std::floor(*d) == *d && *d < 0x1p64)
        return static_cast<std::uint64_t>(*d);
    return std::nullopt;
}

std::variant<ArgValue, Expected> decodeOne(const boost::json::value* v, ArgType type) {
    switch (type) {
        case ArgType::string:
            if (v && v->is_string()) return ArgValue(std::string(v->get_string()));
            return Expected{"a string"};
        case ArgType::optionalString:
            // Absent and null both become std::monostate, which CommandArgs::optionalString reads
            // back as nullopt.
            if (!v || v->is_null()) return ArgValue(std::monostate{});
            if (v->is_string()) return ArgValue(std::string(v->get_string()));
            return Expected{"a string or null"};
        case ArgType::unsignedInteger:
            if (v)
                if (auto u = unsignedValue(*v)) return ArgValue(*u);
            return Expected{"a non-negative integer"};
        case ArgType::number:
            if (v && v->is_number()) return ArgValue(v->to_number<double>());
            return Expected{"a number"};
        case ArgType::menuSpec: {
            if (!v) return Expected{"an object"};
            auto spec = decodeMenuSpec(*v);
            // The menu decoder's error names only the expected form, so it fits after "expected "
            // like the others.
            if (auto* what = std::get_if<std::string>(&spec)) return Expected{*what};
            return ArgValue(std::move(std::get<MenuSpec>(spec)));
        }
    }
    return Expected{"a known argument type"};
}

}  // namespace

OrError<CommandArgs> decodeCommandArgs(std::string_view command,
                                                         const std::array<Param, CommandArgs::capacity>& params,
                                                         const boost::json::value& args) {
    CommandArgs decoded;
    // A page that sent no object has sent no members.
    const boost::json::object* members = args.if_object();
    // Slots past the first empty name keep std::monostate, and members the command does not name
    // are ignored.
    for (std::size_t i = 0; i < params.size() && !params[i].name.empty(); ++i) {
        const boost::json::value* v = members ? members->if_contains(params[i].name) : nullptr;
        auto one = decodeOne(v, params[i].type);
        if (auto* e = std::get_if<Expected>(&one))
            return "invalid argument `" + std::string(params[i].name) + "` of command `" + std::string(command) +
                   "`: expected " + e->text;
        decoded.values[i] = std::move(std::get<ArgValue>(one));
    }
    return decoded;
}

}  // namespace zembu::shell
