// Records handed to a transaction while the caller is still decoding them.
// A large payload takes about a millisecond to decode and the server about
// ten to insert: fed in order, its first rows go to the server while the
// rest is decoded, instead of after. The caller (an io thread) pushes
// records and then finishes or fails the feed; the transaction (a pool
// thread) takes them. A failed feed commits nothing: the payload turned out
// unusable after some of it was already written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "storage/record_store.hpp"

namespace storage {

class RecordFeed {
public:
    enum class State { open, finished, failed };

    // The caller's side. Nothing may be pushed once the feed is settled.
    void push(std::vector<BatchRecord> records);
    void finish() { settle(State::finished); }
    void fail() { settle(State::failed); }

    // The transaction's side: moves the records not yet taken to the end of
    // `into`, waiting until at least `atLeast` records have been taken in all
    // (counting earlier takes), the feed is settled, or `until` comes.
    // Returns the state as it was when the records were taken.
    State take(std::vector<BatchRecord>& into, std::size_t atLeast, std::chrono::steady_clock::time_point until);

    // A store has taken the feed on: its caller may now decode, knowing the
    // first rows can leave while it does.
    void claim() {
        std::lock_guard lock(mutex_);
        claimed_ = true;
    }
    bool claimed() const;
    State state() const;
    // Records pushed so far; all of them once settled.
    std::size_t pushed() const;

private:
    void settle(State s);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BatchRecord> pending_;  // pushed, not yet taken
    std::size_t pushed_ = 0;
    std::size_t taken_ = 0;
    State state_ = State::open;
    bool claimed_ = false;
};

}  // namespace storage
