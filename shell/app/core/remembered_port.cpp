/*
 * Keeps one port number as a line of decimal text in the data folder, and reads it back strictly,
 * with 0 standing for no usable port.
 */
#include "shell/app/core/remembered_port.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zembu::shell {

namespace {

constexpr const char* fileName = "web-port";

}  // namespace

std::uint16_t rememberedPort(const std::filesystem::path& dataDir) {
    std::ifstream in(dataDir / fileName);
    if (!in) return 0;
    std::string text;
    std::getline(in, text, '\n');
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole line must be digits: "8080" passes, while "8080x", an empty line, "0" and "70000"
    // all give 0.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> rememberPort(const std::filesystem::path& dataDir, std::uint16_t port) {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec) return "Could not keep the web port: " + ec.message();
    // Written aside and renamed: a run cut short leaves the old port or the new.
    const auto file = dataDir / fileName;
    // In the same folder as the target, so the rename stays within one file system.
    auto aside = file;
    aside += ".new";
    {
        std::ofstream out(aside, std::ios::trunc);
        out << port << '\n';
        // Closing flushes the buffer, so a full disk shows up in the check below, before the old
        // file is replaced.
        out.close();
        if (!out) return "Could not keep the web port: cannot write " + aside.string();
    }
    std::filesystem::rename(aside, file, ec);
    if (ec) return "Could not keep the web port: " + ec.message();
    return std::nullopt;
}

}  // namespace zembu::shell
