// One pane of a herdr session, through herdr's pane-control command on the
// host: its frames become terminal output, the client's messages records.
#include "exchange/log.hpp"
#include "gatewayapi/wire.hpp"
#include "terminal/panes/control_stream.hpp"
#include "terminal/protocol/herdr_control.hpp"
#include "terminal/panes/pane_stream.hpp"
#include "terminal/stream/output_queue.hpp"

namespace zembu::bridge {

namespace {

constexpr std::size_t outputReadSize = 16384;
constexpr int initialCols = 120;
constexpr int initialRows = 32;

// Acts on one line; false once herdr has closed the pane's control or the
// stream has ended.
asio::awaitable<bool> handleLine(std::string_view line, PtyChunkQueue& queue, std::optional<std::string>& reason) {
    HerdrControlLine got = parseHerdrControlLine(line);
    if (!got.error.empty()) log::warn("gateway pty: bad herdr control record", {{"err", got.error}});
    if (got.closed) {
        reason = std::move(got.reason);
        co_return false;
    }
    if (got.frame.empty()) co_return true;
    co_return co_await sendPtyChunk(queue, std::move(got.frame));
}

// Reads herdr's records until it closes the pane's control or its output
// ends, then ends the queue, so that what is queued still goes out.
asio::awaitable<void> readHerdrOutput(asio::posix::stream_descriptor& output, PtyChunkQueue& queue,
                                      std::optional<std::string>& reason) {
    std::string pending;
    std::string buf(outputReadSize, '\0');
    bool going = true;
    while (going) {
        auto [ec, n] = co_await output.async_read_some(asio::buffer(buf), useTuple);
        if (ec) {
            // A last line without its line feed still counts.
            if (!pending.empty()) co_await handleLine(pending, queue, reason);
            break;
        }
        // Only the new bytes are searched, so a long frame costs no more
        // than its length.
        std::size_t searched = pending.size();
        pending.append(buf.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; going && (nl = pending.find('\n', searched)) != std::string::npos; searched = nl + 1) {
            going = co_await handleLine(std::string_view(pending).substr(start, nl + 1 - start), queue, reason);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    co_await endPtyChunks(queue);
}

class HerdrPaneProtocol final : public ControlProtocol {
public:
    HerdrPaneProtocol(std::string host, std::string muxSession, std::string pane)
        : host_(std::move(host)), muxSession_(std::move(muxSession)), pane_(std::move(pane)) {}

    std::string_view name() const override { return "herdr control"; }
    void started(const std::string& pid) override {
        log::info("gateway pty: herdr pane controlled",
                  {{"pane", pane_}, {"muxSession", muxSession_}, {"host", host_}, {"pid", pid}});
    }
    void released(const std::string& pid) override {
        log::info("gateway pty: herdr pane released", {{"pane", pane_}, {"pid", pid}});
    }
    void start(ControlSession& s) override {
        s.input.open();
        s.tasks.spawn(readHerdrOutput(s.output, s.queue, s.reason));
    }
    asio::awaitable<void> readClient(ControlSession& s) override {
        co_await readClientMessages(s.ws, [&s](const gatewayapi::PtyClientMessage& msg) {
            if (msg.type == "ack") {
                if (msg.bytes >= 0) s.flow.ack(msg.bytes);
            } else if (msg.type == "ping") {
                answerPing(s.queue);
            } else if (auto line = herdrControlCommand(msg)) {
                s.input.write(*line);
            }
        });
    }

private:
    std::string host_, muxSession_, pane_;
};

}  // namespace

std::vector<std::string> herdrPaneArgs(const PaneRequest& request) {
    return herdrControlArgs(request.muxSession, request.pane, request.cols > 0 ? request.cols : initialCols,
                            request.rows > 0 ? request.rows : initialRows);
}

asio::awaitable<void> runHerdrPaneStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                         ControlCommand command, PaneRequest request) {
    HerdrPaneProtocol protocol(poolKey, request.muxSession, request.pane);
    co_await runControlStream(ex, ptyStreams, poolKey, std::move(command), protocol);
}

asio::awaitable<void> handleHerdrControl(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams, std::string host,
                                         PaneRequest request) {
    if (!validHerdrPaneName(request.pane)) {
        co_await writeError(ex, http::status::bad_request, "invalid pane");
        co_return;
    }
    if (!hosts.entry(host)) {
        co_await writeError(ex, http::status::bad_request, "invalid ssh host " + host);
        co_return;
    }
    ControlCommand command = co_await controlSshCommand(hosts, host, "herdr", herdrPaneArgs(request));
    co_await runHerdrPaneStream(ex, ptyStreams, host, std::move(command), std::move(request));
}

}  // namespace zembu::bridge
