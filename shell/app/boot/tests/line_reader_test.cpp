#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "shell/app/boot/line_reader.hpp"
#include "test_support.hpp"

namespace zembu::shell {
namespace {

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = UniqueFd(fds[0]);
            write = UniqueFd(fds[1]);
        }
    }
    void put(std::string_view text) const {
        ASSERT_EQ(::write(write.get(), text.data(), text.size()), ssize_t(text.size()));
    }
};

TEST(LineReader, LinesPartialLastLineAndEnd) {
    Pipe p;
    p.put("one\r\ntwo\nlast");
    LineReader reader(std::move(p.read));
    p.write.reset();
    struct Row {
        LineReader::Status status;
        std::string text;
    } rows[] = {
        {LineReader::Status::line, "one\r\n"},
        {LineReader::Status::line, "two\n"},
        {LineReader::Status::line, "last"},
        {LineReader::Status::eof, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto got = reader.readLine(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.text, r.text);
    }
}

TEST(LineReader, NotUtf8IsAnErrorAndTheDeadlineATimeout) {
    Pipe bad;
    bad.put("caf\xC3(\n");
    LineReader badReader(std::move(bad.read));
    auto got = badReader.readLine();
    EXPECT_EQ(got.status, LineReader::Status::error);
    EXPECT_EQ(got.error, "stream did not contain valid UTF-8");

    Pipe quiet;
    quiet.put("no end yet");
    LineReader quietReader(std::move(quiet.read));
    EXPECT_EQ(quietReader.readLine(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).status,
              LineReader::Status::timeout);
    // What came before the timeout is kept for the next call.
    quiet.put(", now\n");
    EXPECT_EQ(quietReader.readLine().text, "no end yet, now\n");
}

TEST(LineReader, AStopRequestEndsAWaitOnAnOpenPipe) {
    Pipe p;
    LineReader reader(std::move(p.read));
    std::stop_source source;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        source.request_stop();
    });
    // No deadline: before stop tokens this wait could only end with the pipe.
    auto got = reader.readLine(std::nullopt, source.get_token());
    stopper.join();
    EXPECT_EQ(got.status, LineReader::Status::stopped);
    // A token that is already stopped returns at once.
    EXPECT_EQ(reader.readLine(std::nullopt, source.get_token()).status, LineReader::Status::stopped);
}

TEST(LineRelay, PassesLinesOnAndStopsWithItsOwnerWhileThePipeStaysOpen) {
    Pipe in, out;
    ThreadGroup owner;
    startLineRelay(owner, LineReader(std::move(in.read)), "[child] ", out.write.get());
    in.put("hello\r\nworld\n");
    LineReader relayed(std::move(out.read));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    EXPECT_EQ(relayed.readLine(deadline).text, "[child] hello\n");
    EXPECT_EQ(relayed.readLine(deadline).text, "[child] world\n");
    // The write end of `in` stays open, as when a child's own children hold
    // it; stopping the owner still ends and joins the relay, which lets go
    // of the read end.
    owner.stopAll();
    pollfd writer{in.write.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&writer, 1, 0), 1);
    EXPECT_TRUE(writer.revents & POLLERR) << "the relay still holds the pipe";
}

}  // namespace
}  // namespace zembu::shell
