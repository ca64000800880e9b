// A check of "only on this thread": state that takes no lock because one
// thread alone touches it asserts so, instead of saying it in a comment.
// The first call names the thread; every later call must come from it.
#pragma once

#include <atomic>
#include <thread>

namespace common {

class OneThread {
public:
    // True on the thread that called first.
    bool here() {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected{};
        return owner_.compare_exchange_strong(expected, self, std::memory_order_relaxed) || expected == self;
    }

private:
    std::atomic<std::thread::id> owner_{};
};

}  // namespace common
