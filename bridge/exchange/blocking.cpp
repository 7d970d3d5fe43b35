#include "exchange/blocking.hpp"

namespace zembu::bridge {

asio::thread_pool& blockingPool() {
    // Never destroyed: the bridge leaves with _exit, and a worker still
    // running an `ssh` must not be joined on the way out.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace zembu::bridge
