// The UDP store queue: decoded datagrams wait here until their records are in
// the table. Waiting datagrams are written together (one storeGroup takes as
// many as are ready, up to a bound), a group the database could not take is
// kept and retried with capped back-off, and at most a few groups are in
// flight so that UDP never holds most of the pool. It owns the per-record
// console and log lines written once a datagram's rows are committed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/output.hpp"
#include "common/thread_check.hpp"
#include "intake/intake_observers.hpp"
#include "intake/intake_rule.hpp"
#include "storage/record_store.hpp"

namespace intake {

// Where a datagram's share of the receiver's memory bound goes back when
// the datagram is finished with, stored or not.
class DatagramAccount {
public:
    // The datagram is finished with.
    virtual void release(std::size_t bytes) = 0;
    // Its cost turned out to be `to` instead of `from`.
    virtual void reprice(std::size_t from, std::size_t to) = 0;

protected:
    ~DatagramAccount() = default;
};

// One admitted datagram's share of the bound; given back when destroyed.
class DatagramTicket {
public:
    DatagramTicket() = default;
    DatagramTicket(DatagramAccount* account, std::size_t bytes) : account_(account), bytes_(bytes) {}
    DatagramTicket(DatagramTicket&& other) noexcept : account_(other.account_), bytes_(other.bytes_) {
        other.account_ = nullptr;
    }
    DatagramTicket& operator=(DatagramTicket&& other) noexcept {
        if (this != &other) {
            reset();
            account_ = other.account_;
            bytes_ = other.bytes_;
            other.account_ = nullptr;
        }
        return *this;
    }
    ~DatagramTicket() { reset(); }

    // Sets the share to what the datagram is now known to hold.
    void reprice(std::size_t bytes) {
        if (account_ != nullptr) account_->reprice(bytes_, bytes);
        bytes_ = bytes;
    }

    void reset() {
        if (account_ != nullptr) account_->release(bytes_);
        account_ = nullptr;
    }

private:
    DatagramAccount* account_ = nullptr;
    std::size_t bytes_ = 0;
};

// What the handling of one datagram leaves to store (see IntakeRule).
using DecodedDatagram = PreparedRecords;

class UdpStoreQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // One group holds at most this many records and bytes of record text
        // (a single larger datagram still goes alone).
        std::size_t groupRecords = 1000;
        std::size_t groupBytes = 4 * 1024 * 1024;
        // storeGroup calls in flight at once. Through the store queue that
        // HTTP shares, a flood of datagrams so puts at most this many
        // transactions ahead of a request.
        std::size_t writers = 2;
        // Back-off after a group came back not stored: doubles from
        // `retryFirst` up to `retryMax`.
        Clock::duration retryFirst = std::chrono::milliseconds(100);
        Clock::duration retryMax = std::chrono::seconds(5);
        // The waiting-summary log line comes at most once per interval.
        Clock::duration summaryInterval = std::chrono::seconds(1);
        // How long one group may take before the store abandons it. A group
        // abandoned so halves the group size (down to one record), which
        // grows back, doubling, once groups have been stored at the smaller
        // size for `regrowAfter`. A group whose COMMIT went unanswered, or
        // was on its way at that deadline, may look into the table for what
        // it did for as long again: kept as not stored when it committed,
        // the rows would be stored twice.
        Clock::duration batchTimeout = std::chrono::seconds(10);
        Clock::duration regrowAfter = std::chrono::seconds(30);
        // A datagram the database keeps refusing on its own (a trigger that
        // refuses it, say) is given up after this long: its rows end as
        // refused (logged, and written to the dead-letter file), so that its
        // sender's later datagrams, which wait behind it, get through.
        Clock::duration giveUpAlone = std::chrono::minutes(1);
        // Counters and the dead-letter file for the rows once settled.
        IntakeObservers observers;
    };

    // Every call, and every group's completion, runs on `executor`, which a
    // single thread runs: the queue takes no locks.
    UdpStoreQueue(boost::asio::any_io_executor executor, storage::BatchStore& store, Options options);
    UdpStoreQueue(boost::asio::any_io_executor executor, storage::BatchStore& store)
        : UdpStoreQueue(std::move(executor), store, Options{}) {}
    UdpStoreQueue(const UdpStoreQueue&) = delete;
    UdpStoreQueue& operator=(const UdpStoreQueue&) = delete;
    ~UdpStoreQueue();

    // Queues a datagram with at least one record to store. Datagrams of one
    // sender are stored in the order they are pushed.
    void push(const boost::asio::ip::udp::endpoint& sender, DecodedDatagram datagram, DatagramTicket ticket);

    // Datagrams pushed and not yet finished (waiting or in flight).
    std::size_t datagramsWaiting() const { return datagrams_; }
    // Their records not yet stored or refused.
    std::size_t recordsWaiting() const { return records_; }

    const IntakeObservers& observers() const { return options_.observers; }

    // At the end of a drain that ran out of time, with a dead-letter file:
    // the records of the datagrams still waiting (none of them in flight)
    // go to the file, where they can be replayed, with `reason`, and no
    // group starts any more, so none of them is stored as well. Returns the
    // datagrams written out; none without a dead-letter file.
    std::size_t setAside(const std::string& reason);

private:
    struct Lane;
    struct Datagram {
        DecodedDatagram decoded;
        std::vector<storage::RowResult> outcome;  // per record; notStored until settled
        std::size_t unsettled = 0;
        Lane* lane = nullptr;
        DatagramTicket ticket;
    };
    // The datagrams of one sender. A lane with a group in flight is busy:
    // its later datagrams wait, so one sender's rows keep their order.
    struct Lane {
        boost::asio::ip::udp::endpoint sender;
        std::list<Datagram> waiting;
        bool busy = false;
        bool listed = false;  // in ready_
        // Its first datagram was not stored while others beside it were:
        // the fault is its own (a trigger refusing it, say), so it rests
        // without holding the others back, then goes in a group of its own.
        bool resting = false;  // in resting_
        bool alone = false;
        unsigned failures = 0;             // in a row, for its rest's length
        Clock::time_point failingSince{};  // its first rest of this run
    };
    struct Group {
        std::list<Datagram> datagrams;
        std::vector<Lane*> lanes;
        // Records of the group at most: below a lone datagram's own count
        // when the group size has shrunk under it.
        std::size_t limit = 0;
        bool alone = false;  // one datagram of a lane that failed on its own
    };

    void startWriters();
    Group takeGroup();
    boost::asio::awaitable<void> writeGroup(Group group);
    void settle(Group& group, const storage::BatchResult* result, const std::string* failure,
                const std::vector<std::pair<Datagram*, std::size_t>>& rows);
    void finish(Datagram& datagram, common::ConsoleBatch& out);
    void release(Lane& lane, bool retryFirst);
    void rest(Lane& lane);
    void giveUp(Lane& lane, const storage::BatchResult& result,
                const std::vector<std::pair<Datagram*, std::size_t>>& rows, const std::string& reason);
    boost::asio::awaitable<void> wakeRestingLanes();
    Clock::duration backoffAfter(unsigned failures) const;
    void logWaiting(const std::string& reason);
    void enterBackoff(const std::string& reason);
    void resizeGroups(bool deadlineExpired, std::size_t groupSize);
    boost::asio::awaitable<void> waitBackoff(Clock::duration delay, std::uint64_t generation);

    boost::asio::any_io_executor executor_;
    storage::BatchStore& store_;
    const Options options_;
    const std::string storedLines_;

    std::unordered_map<boost::asio::ip::udp::endpoint, Lane> lanes_;
    std::deque<Lane*> ready_;  // lanes with datagrams waiting and no group in flight
    std::size_t datagrams_ = 0;
    std::size_t records_ = 0;
    std::size_t inFlight_ = 0;
    // Records per group now: options_.groupRecords unless a group outlasted
    // its deadline lately.
    std::size_t groupRecords_;
    Clock::time_point resizedAt_{};

    // After a failure: no group starts until the back-off passes, then one
    // group probes; the others follow once it is stored.
    unsigned failures_ = 0;
    bool backingOff_ = false;
    bool probing_ = false;
    std::uint64_t backoffGeneration_ = 0;  // the back-off a timer belongs to
    Clock::time_point lastSummary_{};
    boost::asio::steady_timer backoffTimer_;
    // Lanes resting after a failure of their own, by when they may go again.
    std::multimap<Clock::time_point, Lane*> resting_;
    boost::asio::steady_timer restTimer_;
    bool restTimerRunning_ = false;
    bool closed_ = false;       // set aside: nothing more is stored
    common::OneThread thread_;  // every call and completion: no lock
};

}  // namespace intake
