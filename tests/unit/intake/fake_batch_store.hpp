// Test helper for the intake unit tests: a BatchStore without a database.
// It keeps what it stored as the "table", remembers every call, and the
// ident picks a record's outcome: "refused..." is refused for its data,
// "throws" makes the call throw, "flaky..." is not stored on its first try,
// "poison..." is never stored (as a trigger that always refuses it).
// Calls can be held at a gate, made to fail as a whole a number of times,
// delayed, or given up at their deadline above a number of records, so tests
// see grouping, order and retries.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/record_store.hpp"

namespace intaketest {

class FakeBatchStore final : public storage::BatchStore {
public:
    using Clock = std::chrono::steady_clock;

    struct Call {
        std::vector<std::string> idents;
        Clock::time_point at;
        std::size_t inFlight = 0;  // calls under way when it started, itself included
        // Start and return on one event counter: calls whose spans meet ran at once.
        std::size_t begin = 0, end = 0;
        // The call's deadline, and until when it may look into an unanswered COMMIT.
        Clock::time_point deadline{}, commitCheckDeadline{};
    };

    explicit FakeBatchStore(boost::asio::any_io_executor executor, std::string table = "flespi_test")
        : table_(std::move(table)), gate_(executor) {}

    const std::string& tableName() const override { return table_; }

    // Calls started from now on wait until openGate().
    void closeGate() {
        held_ = true;
        gate_.expires_at(Clock::time_point::max());
    }
    void openGate() {
        held_ = false;
        gate_.cancel();
    }

    boost::asio::awaitable<storage::BatchResult> storeBatch(std::vector<storage::BatchRecord> records,
                                                            storage::BatchOptions options) override {
        Call call{{}, Clock::now(), ++inFlight_, ++events_, 0, options.deadline, options.commitCheckDeadline};
        for (const auto& r : records) call.idents.push_back(r.ident);
        const std::size_t index = calls.size();
        calls.push_back(call);
        maxInFlight = std::max(maxInFlight, inFlight_);
        struct Leave {
            FakeBatchStore& s;
            std::size_t index;
            ~Leave() {
                --s.inFlight_;
                s.calls[index].end = ++s.events_;
            }
        } leave{*this, index};

        if (held_) {
            boost::system::error_code ec;
            co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        if (delay.count() != 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        storage::BatchResult result;
        if (deadlineAbove != 0 && records.size() > deadlineAbove) {
            result.deadlineExpired = true;
            for (std::size_t i = 0; i < records.size(); ++i)
                result.rows.push_back(
                    {storage::RowStatus::notStored,
                     common::makeError("error al insertar datos en " + table_ + ": context deadline exceeded")});
            co_return result;
        }
        if (wholeFailures > 0) {
            --wholeFailures;
            result.commitUnknown = failWithUnknownCommit;
            for (std::size_t i = 0; i < records.size(); ++i) result.rows.push_back(notStored());
            co_return result;
        }
        for (auto& r : records) {
            if (r.ident == "throws") throw std::runtime_error("boom");
            if (r.ident.starts_with("refused")) {
                result.rows.push_back(
                    {storage::RowStatus::refused,
                     common::Error{"error al insertar datos en " + table_ + ": Error 1406 (22001): Data too long",
                                   "22001"}});
            } else if (r.ident.starts_with("flaky") && flakySeen.insert(r.json).second) {
                result.rows.push_back(notStored());
            } else if (r.ident.starts_with("poison")) {
                result.rows.push_back(
                    {storage::RowStatus::notStored,
                     common::Error{"error al insertar datos en " + table_ + ": Error 1644 (45000): refused by trigger",
                                   "45000"}});
            } else {
                result.rows.push_back({storage::RowStatus::stored, {}});
                stored.emplace_back(r.ident, r.json);
            }
        }
        result.records = std::move(records);
        co_return result;
    }

    std::vector<Call> calls;
    std::vector<std::pair<std::string, std::string>> stored;  // the table, in insertion order
    std::size_t maxInFlight = 0;
    int wholeFailures = 0;
    bool failWithUnknownCommit = false;
    std::size_t deadlineAbove = 0;  // calls with more records outlast their deadline; 0: none
    std::chrono::milliseconds delay{0};
    std::set<std::string> flakySeen;

private:
    storage::RowResult notStored() const {
        return {storage::RowStatus::notStored,
                common::Error{"error al insertar datos en " + table_ + ": Error 2002 (HY000): Can't connect", "HY000"}};
    }

    std::string table_;
    boost::asio::steady_timer gate_;
    bool held_ = false;
    std::size_t inFlight_ = 0;
    std::size_t events_ = 0;
};

}  // namespace intaketest
