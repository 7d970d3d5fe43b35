#pragma once
// A terminal client as the web client behaves: one WebSocket to /v1/pty that
// sends JSON messages and collects binary output. Single-threaded: every call
// runs the client's own io_context on the calling thread.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zembu::bridge {

class PtyWsClient {
public:
    using Clock = std::chrono::steady_clock;
    using error_code = boost::system::error_code;

    // `host`: the Host value of the upgrade request.
    PtyWsClient(int port, const std::string& token, const std::string& target,
                const std::string& host = "127.0.0.1")
        : ws_(io_) {
        namespace ws = boost::beast::websocket;
        error_code ec;
        auto& sock = boost::beast::get_lowest_layer(ws_).socket();
        sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        if (ec) return;
        sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        ws_.set_option(ws::stream_base::decorator(
            [token](ws::request_type& r) {
                // The bridge reads the one, the daemon the other.
                r.set("X-Zembu-Bridge-Token", token);
                r.set("X-Zembu-Hook-Token", token);
            }));
        ws_.read_message_max(64 << 20);
        ws::response_type res;
        ws_.handshake(res, host, target, ec);
        status_ = static_cast<int>(res.result_int());
        if (ec) return;
        open_ = true;
        read();
    }
    ~PtyWsClient() { drop(); }

    bool isOpen() const { return open_; }
    int httpStatus() const { return status_; }
    bool ended() const { return ended_; }
    int closeCode() const { return closeCode_; }
    const std::string& closeReason() const { return closeReason_; }
    // How the read side ended ("" while open).
    const std::string& endError() const { return endError_; }
    const std::string& output() const { return output_; }
    std::size_t received() const { return received_; }
    std::size_t messages() const { return messages_; }
    void clearOutput() {
        output_.clear();
        frames_.clear();
    }
    // Every message in order: binary ones while output is kept, and text ones.
    struct Frame {
        bool binary;
        std::string data;
    };
    const std::vector<Frame>& frames() const { return frames_; }
    // Keeps only counts, for long floods.
    void keepOutput(bool keep) { keep_ = keep; }
    // Called for each binary message as it arrives (bytes of that message).
    std::function<void(std::size_t)> onMessage;
    // Called for every message, text or binary, as it arrives, whether or not
    // output is kept: lets a long flood be searched, or messages timed,
    // without holding them.
    std::function<void(bool binary, std::string_view data)> onFrame;

    void send(const std::string& text, bool binary = false) {
        queue(text, binary);
        waitFor([&] { return outbox_.empty() || ended_; }, std::chrono::seconds(30));
    }
    // Sends without waiting for the write to finish.
    void queue(const std::string& text, bool binary = false) {
        if (ended_) return;
        outbox_.push_back({text, binary});
        if (outbox_.size() == 1) writeNext();
    }
    // Acknowledges every binary message as it arrives, like the web client.
    void setAutoAck(bool on) { autoAck_ = on; }
    void sendBinary(const std::string& text) { send(text, true); }
    void input(const std::string& data) { send(inputMessage(data)); }
    void queueInput(const std::string& data) { queue(inputMessage(data)); }
    // Messages queued but not yet written to the socket.
    std::size_t pending() const { return outbox_.size(); }
    void resize(int cols, int rows) {
        send("{\"type\":\"resize\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}");
    }
    void ack(std::int64_t bytes) { send("{\"type\":\"ack\",\"bytes\":" + std::to_string(bytes) + "}"); }

    // Runs the client until `done` holds or `limit` passes; `done` is
    // checked every `every`.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
                 std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            io_.restart();
            io_.run_for(every);
        }
    }
    bool waitOutput(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return waitFor([&] { return output_.find(needle) != std::string::npos; }, limit);
    }

    void close() {
        if (!open_ || ended_) return;
        bool closed = false;
        ws_.async_close(boost::beast::websocket::close_code::normal, [&](error_code) { closed = true; });
        waitFor([&] { return closed && ended_; }, std::chrono::seconds(30));
    }
    // Goes away without a close frame.
    void drop() {
        error_code ec;
        boost::beast::get_lowest_layer(ws_).socket().close(ec);
        waitFor([&] { return !reading_; }, std::chrono::seconds(10));
    }

private:
    static std::string inputMessage(const std::string& data) {
        return "{\"type\":\"input\",\"data\":" + jsonString(data) + "}";
    }
    static std::string jsonString(const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                default: out += c;
            }
        }
        return out + "\"";
    }

    void read() {
        reading_ = true;
        buf_.clear();
        ws_.async_read(buf_, [this](error_code ec, std::size_t n) {
            if (ec) {
                reading_ = false;
                ended_ = true;
                endError_ = ec.message();
                if (ec == boost::beast::websocket::error::closed) {
                    closeCode_ = static_cast<int>(ws_.reason().code);
                    closeReason_.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
                }
                return;
            }
            if (onFrame)
                onFrame(ws_.got_binary(), std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()));
            if (!ws_.got_binary()) {
                frames_.push_back({false, boost::beast::buffers_to_string(buf_.data())});
            } else if (keep_) {
                frames_.push_back({true, boost::beast::buffers_to_string(buf_.data())});
            }
            if (ws_.got_binary()) {
                received_ += n;
                ++messages_;
                if (keep_) output_ += boost::beast::buffers_to_string(buf_.data());
                if (onMessage) onMessage(n);
                if (autoAck_) queue("{\"type\":\"ack\",\"bytes\":" + std::to_string(received_) + "}");
            }
            read();
        });
    }

    void writeNext() {
        ws_.binary(outbox_.front().second);
        ws_.async_write(boost::asio::buffer(outbox_.front().first), [this](error_code ec, std::size_t) {
            outbox_.pop_front();
            if (ec) {
                outbox_.clear();
                return;
            }
            if (!outbox_.empty()) writeNext();
        });
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buf_;
    std::deque<std::pair<std::string, bool>> outbox_;
    bool open_ = false;
    bool reading_ = false;
    bool ended_ = false;
    bool keep_ = true;
    bool autoAck_ = false;
    int status_ = 0;
    int closeCode_ = -1;
    std::string closeReason_;
    std::vector<Frame> frames_;
    std::string endError_;
    std::string output_;
    std::size_t received_ = 0;
    std::size_t messages_ = 0;
};

}  // namespace zembu::bridge
