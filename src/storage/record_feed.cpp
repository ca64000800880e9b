// The record feed: see record_feed.hpp.
#include "storage/record_feed.hpp"

#include <iterator>

namespace storage {

void RecordFeed::push(std::vector<BatchRecord> records) {
    // An empty push returns before the lock, so it neither changes a count nor wakes the taker.
    if (records.empty()) return;
    {
        std::lock_guard lock(mutex_);
        pushed_ += records.size();
        if (pending_.empty()) {
            pending_ = std::move(records);
        } else {
            pending_.insert(pending_.end(), std::make_move_iterator(records.begin()),
                            std::make_move_iterator(records.end()));
        }
    }
    changed_.notify_one();
}

void RecordFeed::settle(State s) {
    {
        std::lock_guard lock(mutex_);
        // The first settling wins: fail() after finish() leaves the feed finished.
        if (state_ != State::open) return;
        state_ = s;
    }
    changed_.notify_one();
}

RecordFeed::State RecordFeed::take(std::vector<BatchRecord>& into, std::size_t atLeast,
                                   std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    // Counts earlier takes: with 100 taken and `atLeast` 150, 50 pending records end the wait. At
    // `until` it goes on with whatever is pending, perhaps nothing.
    changed_.wait_until(lock, until, [&] { return state_ != State::open || taken_ + pending_.size() >= atLeast; });
    taken_ += pending_.size();
    if (into.empty()) {
        into = std::move(pending_);
    } else {
        into.insert(into.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    }
    // After the insert above, the moved-from records are still in the list; uncleared, they would
    // be counted and handed out again.
    pending_.clear();
    // Read under the same lock as the take, so a settled state means no records are left behind.
    return state_;
}

bool RecordFeed::claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

RecordFeed::State RecordFeed::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::size_t RecordFeed::pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
}

}  // namespace storage
