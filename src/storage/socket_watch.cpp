// Socket registrations: each io_context gets a service that lets every
// registration go when it shuts down, before its reactor is destroyed.
#include "storage/socket_watch.hpp"

#include <mutex>
#include <unordered_set>

namespace storage {

namespace {

std::mutex watchMutex;

}  // namespace

class WatchService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit WatchService(boost::asio::execution_context& ctx) : service(ctx) {}
    std::unordered_set<SocketWatch*> watches;  // guarded by watchMutex

private:
    void shutdown() override {
        std::lock_guard lock(watchMutex);
        for (auto* w : watches) w->dropLocked(false);
        watches.clear();
    }
};

boost::asio::posix::stream_descriptor* SocketWatch::on(boost::asio::io_context& ioc, int fd) {
    // At home the io_context is running this call, so it cannot be shutting
    // down meanwhile.
    if (home_.load(std::memory_order_acquire) == &ioc && descriptor_->native_handle() == fd) return &*descriptor_;
    std::lock_guard lock(watchMutex);
    dropLocked(true);
    descriptor_.emplace(ioc.get_executor());
    boost::system::error_code ec;
    descriptor_->assign(fd, ec);
    if (ec) {
        descriptor_.reset();
        return nullptr;
    }
    // Added after the descriptor's own services, so shut down before them.
    boost::asio::use_service<WatchService>(ioc).watches.insert(this);
    home_.store(&ioc, std::memory_order_release);
    return &*descriptor_;
}

void SocketWatch::drop() {
    std::lock_guard lock(watchMutex);
    dropLocked(true);
}

void SocketWatch::dropLocked(bool unlist) {
    auto* ioc = home_.load(std::memory_order_relaxed);
    if (!ioc) return;
    if (unlist) boost::asio::use_service<WatchService>(*ioc).watches.erase(this);
    descriptor_->release();
    descriptor_.reset();
    home_.store(nullptr, std::memory_order_release);
}

}  // namespace storage
