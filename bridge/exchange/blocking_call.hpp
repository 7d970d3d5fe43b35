#pragma once
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

// Runs `work` on a thread of its own and resumes the caller on its own
// executor (a connection's strand) with the result. The event loop serves
// every connection on one thread, so work that blocks (a child run to its
// end, a lock held across one) must never run on it. The pending result
// counts as work for the loop, which therefore keeps running until it is
// delivered. An exception from `work` is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runBlocking(F work) {
    using Result = std::invoke_result_t<F&>;
    static_assert(std::is_default_constructible_v<Result>);
    auto initiate = [](auto handler, F task) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), task = std::move(task), guard = std::move(guard)]() mutable {
            std::exception_ptr failure;
            Result result{};
            try {
                result = task();
            } catch (...) {
                failure = std::current_exception();
            }
            auto executor = guard.get_executor();
            asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result));
            });
            guard.reset();
        }).detach();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
}

}  // namespace zembu::bridge
