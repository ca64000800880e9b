// One io_context per thread. A connection placed on one of them is served by
// that thread alone from start to end: its reads, its handler and the
// database work it awaits never move to another thread, and no thread has to
// wake another to run them. With one io_context shared by several threads,
// every event would be handed from the thread that polls to one that runs
// handlers, which on a loaded machine costs more than the work itself.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace net {

class IoContextPool {
public:
    // `count` io_contexts (at least one), each told that one thread runs it.
    explicit IoContextPool(std::size_t count);
    ~IoContextPool();
    IoContextPool(const IoContextPool&) = delete;
    IoContextPool& operator=(const IoContextPool&) = delete;

    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& at(std::size_t i) { return *contexts_[i]; }
    // The io_contexts in turn; safe from any thread.
    boost::asio::io_context& next();

    // Runs every io_context but the first on a thread of its own; they keep
    // running, even with nothing to do, until stop().
    void startThreads();
    // Runs the first io_context on the calling thread until stop().
    void runFirst();
    // Stops every io_context and joins the threads startThreads() made.
    void stop();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace net
