#pragma once
#include <exception>
#include <type_traits>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

// Worker threads for blocking work: the event loop never waits on an `ssh`
// run or a process listing.
asio::thread_pool& blockingPool();

// Runs `work` on a worker thread; the coroutine goes on on its own executor
// with the result (or the exception `work` threw).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runBlocking(F work) {
    using R = std::invoke_result_t<F&>;
    static_assert(std::is_default_constructible_v<R>, "the result must be default-constructible");
    auto home = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [&work, home](auto handler) {
            asio::post(blockingPool(), [work = std::move(work), home, handler = std::move(handler)]() mutable {
                std::exception_ptr failure;
                R result{};
                try {
                    result = work();
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                    std::move(handler)(failure, std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace zembu::bridge
