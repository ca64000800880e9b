/*
 * Runs a fixed set of contexts, each held open by a work guard so that run() blocks while idle.
 * The first belongs to the caller of runFirst(), the rest to pool threads.
 */
#include "net/io_pool.hpp"

#include <algorithm>

namespace net {

IoContextPool::IoContextPool(std::size_t count) {
    count = std::max<std::size_t>(1, count);
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

IoContextPool::~IoContextPool() { stop(); }

boost::asio::io_context& IoContextPool::next() {
    // Wraps by remainder: three contexts give 0, 1, 2, 0.
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContextPool::startThreads() {
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads_.emplace_back([this, i] { contexts_[i]->run(); });
}

void IoContextPool::runFirst() { contexts_[0]->run(); }

void IoContextPool::stop() {
    guards_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
    // Lets the destructor call stop() again without joining twice.
    threads_.clear();
}

}  // namespace net
