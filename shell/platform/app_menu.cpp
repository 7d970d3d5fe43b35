/*
 * Turns the page's shortcut text into the notation GTK parses. The text is split at its plus
 * signs; the words before the last must be modifiers and the last must be a key, each looked up in
 * a fixed table. One unknown word makes the whole result nullopt, so a partial shortcut never
 * comes out.
 */
#include "shell/platform/app_menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace zembu::shell::platform {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<std::string> modifier(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> table{{
        {"cmdorctrl", "<Primary>"},
        {"commandorcontrol", "<Primary>"},
        {"ctrl", "<Control>"},
        {"control", "<Control>"},
        {"cmd", "<Super>"},
        {"command", "<Super>"},
        {"super", "<Super>"},
        {"meta", "<Super>"},
        {"alt", "<Alt>"},
        {"option", "<Alt>"},
        {"shift", "<Shift>"},
        {"primary", "<Primary>"},
    }};
    const std::string w = lower(word);
    for (const auto& [name, gtk] : table)
        if (w == name) return std::string(gtk);
    return std::nullopt;
}

std::optional<std::string> key(std::string_view word) {
    if (word.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(word[0]);
        // Letters come out in lower case because Shift has a modifier of its own: "Shift+T" ends
        // in "t", not "T".
        if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
        static constexpr std::array<std::pair<char, std::string_view>, 13> punctuation{{
            {'=', "equal"},
            {'-', "minus"},
            {'+', "plus"},
            {',', "comma"},
            {'.', "period"},
            {'/', "slash"},
            {'[', "bracketleft"},
            {']', "bracketright"},
            {'\\', "backslash"},
            {';', "semicolon"},
            {'\'', "apostrophe"},
            {'`', "grave"},
            {'*', "asterisk"},
        }};
        for (const auto& [ch, name] : punctuation)
            if (word[0] == ch) return std::string(name);
        return std::nullopt;
    }
    const std::string w = lower(word);
    // The length limit leaves at most two digits, so stoi cannot overflow. "F12" passes, while
    // "F0" and "F25" fail the range check below.
    if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f' && std::all_of(w.begin() + 1, w.end(), ::isdigit)) {
        const int n = std::stoi(w.substr(1));
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> named{{
        {"plus", "plus"},         {"space", "space"},         {"tab", "Tab"},       {"backspace", "BackSpace"},
        {"delete", "Delete"},     {"insert", "Insert"},       {"return", "Return"}, {"enter", "Return"},
        {"up", "Up"},             {"down", "Down"},           {"left", "Left"},     {"right", "Right"},
        {"home", "Home"},         {"end", "End"},             {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
        {"escape", "Escape"},     {"esc", "Escape"},          {"minus", "minus"},   {"equal", "equal"},
    }};
    for (const auto& [name, gtk] : named)
        if (w == name) return std::string(gtk);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> gtkAccelerator(std::string_view accelerator) {
    std::vector<std::string_view> words;
    // "Ctrl++" names the plus key.
    bool plusKey = accelerator.size() >= 2 && accelerator.ends_with("++");
    // For "Ctrl++" this leaves "Ctrl", and the key is added back after the loop, giving
    // "<Control>plus". A lone "+" is too short for this rule and ends as nullopt.
    std::string_view rest = plusKey ? accelerator.substr(0, accelerator.size() - 2) : accelerator;
    while (!rest.empty()) {
        std::size_t cut = rest.find('+');
        words.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
        if (rest.empty()) return std::nullopt;  // a trailing "+"
    }
    if (plusKey) words.push_back("+");
    if (words.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        auto m = modifier(words[i]);
        // Repeats are found by their GTK text, so "Ctrl+Control+A" is refused, while
        // "CmdOrCtrl+Ctrl+A" passes as "<Primary><Control>a". An empty word, as in "Ctrl++A", is
        // no modifier and fails too.
        if (!m || out.find(*m) != std::string::npos) return std::nullopt;
        out += *m;
    }
    auto k = key(words.back());
    if (!k) return std::nullopt;
    return out + *k;
}

}  // namespace zembu::shell::platform
