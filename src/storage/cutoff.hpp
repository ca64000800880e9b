// A cut-off for one operation: whoever gives up waiting on it (a deadline)
// calls cut(), which shuts down the socket of the statement running for it
// so that a thread blocked on a silent server returns at once, and makes
// every later attach() fail so that nothing more is sent for it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace storage {

class Cutoff {
public:
    // The statement side: `fd` is in use for this operation until detach().
    // False once cut: send nothing more.
    bool attach(int fd) {
        std::lock_guard lock(mutex_);
        if (cut_) return false;
        fd_ = fd;
        return true;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }
    // The waiting side. The socket is only shut down, never closed: its
    // connection still owns the descriptor and discards itself on the error.
    // True when a statement was under way.
    bool cut() {
        std::lock_guard lock(mutex_);
        if (cut_) return false;
        cut_ = true;
        cutFlag_.store(true, std::memory_order_release);
        if (fd_ < 0) return false;
        ::shutdown(fd_, SHUT_RDWR);
        return true;
    }
    bool isCut() const { return cutFlag_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    int fd_ = -1;
    bool cut_ = false;
    std::atomic<bool> cutFlag_{false};
};

}  // namespace storage
