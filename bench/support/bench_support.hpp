#pragma once
// Pieces the terminal benchmarks share.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bench {

// Printed after a flood; the command that prints it holds it only in two
// pieces, so the command's echo never matches.
inline constexpr std::string_view floodDone = "FLOOD-DONE-MARKER";
inline const std::string floodDoneCommand = "printf 'FLOOD-DONE-%s\\n' MARKER";

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double mib(std::size_t n) { return static_cast<double>(n) / (1 << 20); }

// Bytes moved in a time; the best of several runs is the one of highest rate.
struct Throughput {
    std::size_t bytes = 0;
    double secs = 0;
    double rate() const { return secs > 0 ? mib(bytes) / secs : 0; }
};

inline Throughput best(const std::vector<Throughput>& all) {
    return *std::max_element(all.begin(), all.end(),
                             [](const Throughput& a, const Throughput& b) { return a.rate() < b.rate(); });
}

// Writes `bytes` of printable lines of varying length, none as wide as a
// 120-column pane; returns how many lines.
inline std::size_t writeFloodFile(const std::string& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string block;
    std::size_t written = 0, lines = 0;
    for (int i = 0; written < bytes; ++i, ++lines) {
        std::string line = "flood line " + std::to_string(i) + " ";
        line.append(static_cast<std::size_t>(i % 90), static_cast<char>('a' + i % 26));
        line += '\n';
        if (written + line.size() > bytes) line = std::string(bytes - written - 1, 'z') + "\n";
        block += line;
        written += line.size();
        if (block.size() >= (1 << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block;
    if (!out) throw std::runtime_error("cannot write " + path);
    return lines;
}

// Finds a marker in a stream of pieces without keeping them: only a tail as
// long as the marker is carried from one piece to the next.
class MarkerWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit MarkerWatch(std::string_view marker) : marker_(marker) {}
    void feed(std::string_view data) {
        if (seen_) return;
        const std::string seam = tail_ + std::string(data.substr(0, marker_.size()));
        if (seam.find(marker_) != std::string::npos || data.find(marker_) != std::string_view::npos) {
            seen_ = true;
            at_ = Clock::now();
            return;
        }
        tail_ += data.substr(data.size() > marker_.size() ? data.size() - marker_.size() : 0);
        if (tail_.size() > marker_.size()) tail_.erase(0, tail_.size() - marker_.size());
    }
    bool seen() const { return seen_; }
    Clock::time_point at() const { return at_; }

private:
    std::string marker_;
    std::string tail_;
    bool seen_ = false;
    Clock::time_point at_;
};

// User plus system CPU seconds of a process so far; 0 once it has gone.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zembu::bench
