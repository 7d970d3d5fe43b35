/*
 * Turns log calls into single lines of key=value text on stderr, stamped in UTC with milliseconds.
 * The level functions all go through write, which builds the complete line first and takes the
 * lock only for the output. An exception is unwrapped to its text and logged as an error.
 */
#include "exchange/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zembu::bridge::log {

namespace {

std::mutex outMu;

// An empty value needs quotes to be visible as a value. Bytes from 0x7f up also call for quotes,
// though appendValue then copies them unchanged.
bool needsQuotes(std::string_view v) {
    if (v.empty()) return true;
    for (unsigned char c : v)
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return true;
    return false;
}

void appendValue(std::string& out, std::string_view v) {
    if (!needsQuotes(v)) {
        out += v;
        return;
    }
    out += '"';
    // Unsigned, so that UTF-8 bytes do not turn negative and fall under the 0x20 test. A line
    // break becomes \n and an escape byte \x1b, which keeps a record on one line.
    for (unsigned char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void write(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char ts[96];
    std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::string line = "time=";
    line += ts;
    line += " level=";
    line += level;
    line += " msg=";
    appendValue(line, msg);
    // Keys are written as given, so they must contain no spaces or '='.
    for (auto& [k, v] : attrs) {
        line += ' ';
        line += k;
        line += '=';
        appendValue(line, v);
    }
    line += '\n';
    // Keeps records from different threads from mixing.
    std::lock_guard lock(outMu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void info(std::string_view msg, std::initializer_list<Attr> attrs) { write("INFO", msg, attrs); }
void warn(std::string_view msg, std::initializer_list<Attr> attrs) { write("WARN", msg, attrs); }
void error(std::string_view msg, std::initializer_list<Attr> attrs) { write("ERROR", msg, attrs); }

void failure(std::string_view msg, std::exception_ptr failure) {
    // Rethrowing a null pointer is undefined, and coroutines that end normally report null.
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        error(msg, {{"err", e.what()}});
    } catch (...) {
        error(msg, {{"err", "unknown exception"}});
    }
}

}  // namespace zembu::bridge::log
