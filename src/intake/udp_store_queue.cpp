// Group commit for datagrams. A per-row write costs one commit (a disk flush)
// per record, which capped UDP intake near 8,000 rows/s while the server
// takes several times more in multi-row transactions; so every waiting
// datagram rides in the next group instead. UDP senders get no answer and
// cannot resend, so a group the database did not take is kept and tried
// again, in order, rather than dropped; the receiver's byte bound still
// limits what waits.
#include "intake/udp_store_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <exception>

#include "common/output.hpp"
#include "intake/dead_letter.hpp"
#include "net/supervised_task.hpp"
#include "net/udp_socket.hpp"

namespace intake {

namespace asio = boost::asio;
using storage::RowStatus;

UdpStoreQueue::UdpStoreQueue(asio::any_io_executor executor, storage::BatchStore& store, Options options)
    : executor_(std::move(executor)),
      store_(store),
      options_(options),
      storedLines_("Datos insertados correctamente en la tabla " + store.tableName() +
                   "\nDatos UDP insertados en tabla " + store.tableName() + "\n"),
      groupRecords_(std::max<std::size_t>(1, options.groupRecords)),
      backoffTimer_(executor_),
      restTimer_(executor_) {}

UdpStoreQueue::~UdpStoreQueue() = default;

void UdpStoreQueue::push(const asio::ip::udp::endpoint& sender, DecodedDatagram decoded, DatagramTicket ticket) {
    assert(thread_.here());
    assert(!decoded.records.empty());
    Lane& lane = lanes_.try_emplace(sender).first->second;
    lane.sender = sender;
    Datagram& d = lane.waiting.emplace_back();
    d.unsettled = decoded.records.size();
    d.outcome.resize(d.unsettled);
    d.decoded = std::move(decoded);
    d.lane = &lane;
    d.ticket = std::move(ticket);
    ++datagrams_;
    records_ += d.unsettled;
    if (!lane.busy && !lane.listed && !lane.resting) {
        lane.listed = true;
        ready_.push_back(&lane);
    }
    startWriters();
}

void UdpStoreQueue::startWriters() {
    assert(thread_.here());
    if (closed_) return;
    while (!backingOff_ && inFlight_ < (probing_ ? 1 : options_.writers) && !ready_.empty()) {
        ++inFlight_;
        // writeGroup catches what the store throws; what escapes is a failure of
        // the queue's own bookkeeping, which cannot go on quietly.
        net::spawnSupervised(executor_, writeGroup(takeGroup()), "cola de guardado UDP");
    }
}

UdpStoreQueue::Group UdpStoreQueue::takeGroup() {
    // Lanes in the order they became ready, each from its oldest datagram:
    // one sender's datagrams never ride in two groups at once.
    Group group;
    std::size_t records = 0, bytes = 0;
    while (!ready_.empty()) {
        Lane& lane = *ready_.front();
        // A lane back from its own failure goes in a group of its own, so
        // that failing again costs no one else a transaction.
        if (lane.alone && records != 0) break;
        bool full = false, took = false;
        while (!lane.waiting.empty()) {
            const Datagram& d = lane.waiting.front();
            std::size_t dBytes = 0;
            for (std::size_t i = 0; i < d.outcome.size(); ++i) {
                if (d.outcome[i].status != RowStatus::notStored) continue;
                dBytes += d.decoded.records[i].ident.size() + d.decoded.records[i].json.size();
            }
            if (records != 0 && (records + d.unsettled > groupRecords_ || bytes + dBytes > options_.groupBytes)) {
                full = true;
                break;
            }
            if (records == 0 && d.unsettled > groupRecords_ && groupRecords_ < options_.groupRecords) {
                // Larger than a group may be since one outlasted its
                // deadline: its first records go alone, the rest wait for
                // the next group. (At full size a larger datagram goes
                // whole.)
                records = groupRecords_;
                group.datagrams.splice(group.datagrams.end(), lane.waiting, lane.waiting.begin());
                took = full = true;
                break;
            }
            records += d.unsettled;
            bytes += dBytes;
            group.datagrams.splice(group.datagrams.end(), lane.waiting, lane.waiting.begin());
            took = true;
            if (lane.alone) {
                full = true;
                break;
            }
        }
        if (!took) break;
        ready_.pop_front();
        lane.listed = false;
        lane.busy = true;
        group.lanes.push_back(&lane);
        group.alone = lane.alone;
        if (full) break;
    }
    group.limit = records;
    return group;
}

asio::awaitable<void> UdpStoreQueue::writeGroup(Group group) {
    // Rows still to store, copied (the group must outlive a failed attempt),
    // one member per datagram: a datagram refused for a reason other than
    // its rows' data (a trigger's SIGNAL) then fails alone instead of
    // keeping its whole group back for ever.
    storage::GroupMembers members;
    std::vector<std::pair<Datagram*, std::size_t>> rows;
    for (Datagram& d : group.datagrams) {
        auto& member = members.emplace_back();
        for (std::size_t i = 0; i < d.outcome.size() && rows.size() < group.limit; ++i) {
            if (d.outcome[i].status != RowStatus::notStored) continue;
            member.push_back(d.decoded.records[i]);
            rows.emplace_back(&d, i);
        }
    }
    storage::BatchOptions batchOptions;
    batchOptions.deadline = Clock::now() + options_.batchTimeout;
    batchOptions.commitCheckDeadline = batchOptions.deadline + options_.batchTimeout;
    // Smaller than the store's own bound once a group outlasted its
    // deadline: the transaction it shares must not grow back past it.
    batchOptions.transactionRecords = groupRecords_;

    // The members' results one after another, as the rows were listed.
    storage::BatchResult result;
    std::string failure;
    bool threw = false;
    try {
        auto stored = store_.storeGroup(std::move(members), batchOptions);
        std::vector<storage::BatchResult> results = co_await std::move(stored);
        for (auto& r : results) {
            for (auto& row : r.rows) result.rows.push_back(std::move(row));
            result.commitUnknown = result.commitUnknown || r.commitUnknown;
            result.deadlineExpired = result.deadlineExpired || r.deadlineExpired;
        }
    } catch (const std::exception& e) {
        threw = true;
        failure = e.what();
    } catch (...) {
        threw = true;
        failure = "unknown failure";
    }
    settle(group, threw ? nullptr : &result, threw ? &failure : nullptr, rows);
}

void UdpStoreQueue::settle(Group& group, const storage::BatchResult* result, const std::string* failure,
                           const std::vector<std::pair<Datagram*, std::size_t>>& rows) {
    assert(thread_.here());
    bool notStored = false, settledAny = false;
    const std::string* reason = nullptr;  // the first row's error, when rows were not stored
    if (failure != nullptr) {
        // Not a database outcome: the store itself broke on these records.
        // Retrying could loop for ever, so each datagram ends here as a
        // datagram whose handling failed.
        for (Datagram& d : group.datagrams) {
            common::logLine("panic en processUDPPacket: " + *failure);
            records_ -= d.unsettled;
            d.unsettled = 0;
        }
    } else {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            auto [d, i] = rows[k];
            storage::RowResult row;
            if (k < result->rows.size()) row = result->rows[k];
            if (row.status == RowStatus::notStored) {
                notStored = true;
                if (reason == nullptr && k < result->rows.size()) reason = &result->rows[k].error.message;
                continue;
            }
            d->outcome[i] = std::move(row);
            --d->unsettled;
            --records_;
            settledAny = true;
        }
        if (result->commitUnknown && notStored) {
            common::logLine("Resultado del commit desconocido; se reintentan " + std::to_string(rows.size()) +
                            " registros UDP (pueden quedar duplicados)");
        }
    }

    common::ConsoleBatch out;  // the group's lines, in few writes
    for (auto it = group.datagrams.begin(); it != group.datagrams.end();) {
        if (it->unsettled != 0) {
            ++it;
            continue;
        }
        if (failure == nullptr) finish(*it, out);
        --datagrams_;
        it = group.datagrams.erase(it);
    }
    out.flush();
    // What is left goes back in front of its sender's later datagrams.
    std::vector<Lane*> leftOver;
    while (!group.datagrams.empty()) {
        auto last = std::prev(group.datagrams.end());
        Lane& lane = *last->lane;
        if (std::find(leftOver.begin(), leftOver.end(), &lane) == leftOver.end()) leftOver.push_back(&lane);
        lane.waiting.splice(lane.waiting.begin(), group.datagrams, last);
    }
    // Rows not stored while the database took others of the same group (or
    // a lane's datagram failing again alone), neither past the deadline nor
    // lost with their COMMIT: the fault is those datagrams' own. Only their
    // senders wait; a back-off of the whole queue would let one datagram a
    // trigger always refuses hold every sender to a group per back-off.
    const bool ownFault = notStored && failure == nullptr && !result->deadlineExpired && !result->commitUnknown &&
                          (settledAny || group.alone);
    const std::string why = reason != nullptr ? *reason : std::string("no hay resultado del guardado");
    if (notStored && !ownFault) {
        // Back to the front of the line in the order they had.
        for (auto lane = group.lanes.rbegin(); lane != group.lanes.rend(); ++lane) release(**lane, true);
    } else {
        // Lanes with a datagram left over (only when the fault was its own)
        // rest; the others are done with their failures.
        const auto now = Clock::now();
        for (Lane* lane : group.lanes) {
            if (std::find(leftOver.begin(), leftOver.end(), lane) != leftOver.end()) {
                if (!group.alone || now - lane->failingSince < options_.giveUpAlone) {
                    rest(*lane);
                    continue;
                }
                giveUp(*lane, *result, rows, why);
            }
            lane->failures = 0;
            lane->alone = false;
            release(*lane, false);
        }
    }

    --inFlight_;
    if (failure == nullptr) resizeGroups(result->deadlineExpired, rows.size());
    if (notStored && !ownFault) {
        enterBackoff(why);
    } else {
        if (ownFault) logWaiting(why);
        if (failure == nullptr && settledAny) {
            failures_ = 0;
            probing_ = false;
            if (backingOff_) {
                // Another group reached the database: it is back.
                backingOff_ = false;
                ++backoffGeneration_;
                backoffTimer_.cancel();
            }
        }
    }
    startWriters();
}

std::size_t UdpStoreQueue::setAside(const std::string& reason) {
    assert(thread_.here());
    DeadLetterFile* file = options_.observers.deadLetters;
    if (file == nullptr) return 0;  // kept, in case the store still gets to them
    closed_ = true;                 // written out: storing them now would store them twice
    std::vector<DeadLetterEntry> entries;
    std::size_t datagrams = 0;
    for (const auto& [sender, lane] : lanes_) {
        const std::string from = net::endpointText(sender);
        for (const Datagram& d : lane.waiting) {
            for (std::size_t i = 0; i < d.outcome.size(); ++i)
                if (d.outcome[i].status == RowStatus::notStored)
                    entries.push_back({"udp", from, reason, d.decoded.records[i].json, std::nullopt});
            ++datagrams;
        }
    }
    if (!entries.empty()) file->append(entries);
    return datagrams;
}

void UdpStoreQueue::finish(Datagram& d, common::ConsoleBatch& out) {
    try {
        // The sender's text only for the dead-letter file.
        const std::string sender = options_.observers.deadLetters ? net::endpointText(d.lane->sender) : std::string();
        recordOutcome(udpIntake, d.decoded, d.outcome, d.decoded.records, sender, options_.observers, storedLines_,
                      out);
    } catch (const std::exception& e) {
        out.logLine(std::string("panic en processUDPPacket: ") + e.what());
    }
}

void UdpStoreQueue::release(Lane& lane, bool retryFirst) {
    lane.busy = false;
    if (lane.waiting.empty()) {
        lanes_.erase(lane.sender);
        return;
    }
    lane.listed = true;
    if (retryFirst) {
        ready_.push_front(&lane);
    } else {
        ready_.push_back(&lane);
    }
}

void UdpStoreQueue::resizeGroups(bool deadlineExpired, std::size_t groupSize) {
    const auto now = Clock::now();
    if (deadlineExpired) {
        // The database answers, but slower than this many rows allow: fewer
        // go next time, down to one, so that the backlog still moves.
        groupRecords_ = std::max<std::size_t>(1, std::min(groupRecords_, groupSize) / 2);
        resizedAt_ = now;
    } else if (groupRecords_ < options_.groupRecords && now - resizedAt_ >= options_.regrowAfter) {
        groupRecords_ = std::min(options_.groupRecords, groupRecords_ * 2);
        resizedAt_ = now;
    }
}

UdpStoreQueue::Clock::duration UdpStoreQueue::backoffAfter(unsigned failures) const {
    Clock::duration delay = options_.retryFirst;
    for (unsigned i = 1; i < failures && delay < options_.retryMax; ++i) delay *= 2;
    return std::min(delay, options_.retryMax);
}

void UdpStoreQueue::logWaiting(const std::string& reason) {
    const auto now = Clock::now();
    if (lastSummary_ == Clock::time_point{} || now - lastSummary_ >= options_.summaryInterval) {
        lastSummary_ = now;
        common::logLine("Error insertando datos UDP: " + reason + "; " + std::to_string(records_) +
                        " registros UDP en espera");
    }
}

void UdpStoreQueue::enterBackoff(const std::string& reason) {
    ++failures_;
    probing_ = true;
    logWaiting(reason);
    if (backingOff_) return;  // a timer already runs
    backingOff_ = true;
    net::spawnSupervised(executor_, waitBackoff(backoffAfter(failures_), ++backoffGeneration_), "cola de guardado UDP");
}

void UdpStoreQueue::rest(Lane& lane) {
    lane.busy = false;
    lane.alone = true;
    lane.resting = true;
    const auto now = Clock::now();
    if (lane.failures == 0) lane.failingSince = now;
    const Clock::time_point until = now + backoffAfter(++lane.failures);
    resting_.emplace(until, &lane);
    if (!restTimerRunning_) {
        restTimerRunning_ = true;
        net::spawnSupervised(executor_, wakeRestingLanes(), "cola de guardado UDP");
    } else if (until < restTimer_.expiry()) {
        restTimer_.cancel();  // the waker sets its timer again, for this lane
    }
}

void UdpStoreQueue::giveUp(Lane& lane, const storage::BatchResult& result,
                           const std::vector<std::pair<Datagram*, std::size_t>>& rows, const std::string& reason) {
    Datagram& d = lane.waiting.front();
    // Each row with the error the server gave it this time; rows of the
    // datagram not in this group (a group smaller than the datagram) with
    // the group's.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        auto [datagram, i] = rows[k];
        if (datagram == &d && k < result.rows.size() && d.outcome[i].status == RowStatus::notStored &&
            !result.rows[k].error.message.empty())
            d.outcome[i].error = result.rows[k].error;
    }
    for (auto& row : d.outcome) {
        if (row.status != RowStatus::notStored) continue;
        row.status = RowStatus::refused;
        if (row.error.message.empty()) row.error = common::makeError(reason);
        --d.unsettled;
        --records_;
    }
    common::ConsoleBatch out;
    finish(d, out);
    out.flush();
    --datagrams_;
    lane.waiting.pop_front();
}

asio::awaitable<void> UdpStoreQueue::wakeRestingLanes() {
    while (!resting_.empty()) {
        restTimer_.expires_at(resting_.begin()->first);
        boost::system::error_code ec;
        co_await restTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        bool woke = false;
        const auto now = Clock::now();
        while (!resting_.empty() && resting_.begin()->first <= now) {
            Lane& lane = *resting_.begin()->second;
            resting_.erase(resting_.begin());
            lane.resting = false;
            lane.listed = true;
            ready_.push_front(&lane);  // its datagram is older than any other waiting
            woke = true;
        }
        if (woke) startWriters();
    }
    restTimerRunning_ = false;
}

asio::awaitable<void> UdpStoreQueue::waitBackoff(Clock::duration delay, std::uint64_t generation) {
    backoffTimer_.expires_after(delay);
    boost::system::error_code ec;
    co_await backoffTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled, or already ended because a group got through meanwhile.
    if (generation != backoffGeneration_) co_return;
    backingOff_ = false;
    startWriters();
}

}  // namespace intake
