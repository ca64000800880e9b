// The store queue: see store_queue.hpp.
#include "intake/store_queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "net/supervised_task.hpp"

namespace intake {

namespace asio = boost::asio;

StoreQueue::StoreQueue(storage::BatchStore& store, Options options) : store_(store), options_(options) {}

asio::awaitable<storage::BatchResult> StoreQueue::storeBatch(std::vector<storage::BatchRecord> records,
                                                             storage::BatchOptions options) {
    if (records.empty()) co_return storage::BatchResult{};
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    for (const auto& r : records) waiter->bytes += r.ident.size() + r.json.size();
    waiter->count = records.size();
    waiter->records = std::move(records);
    waiter->options = options;
    waiter->wake.expires_at(asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(waiter);
    }
    startGroups(ex);
    boost::system::error_code ec;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter->failure) std::rethrow_exception(waiter->failure);
    co_return std::move(waiter->result);
}

void StoreQueue::startGroups(const asio::any_io_executor& ex) {
    for (;;) {
        std::vector<WaiterPtr> group;
        {
            std::lock_guard lock(mutex_);
            if (inFlight_ >= options_.groups || waiting_.empty()) return;
            ++inFlight_;
            group = takeGroupLocked();
        }
        // runGroup catches what the store throws; what escapes is a fault of
        // the queue's own, which cannot go on quietly.
        net::spawnSupervised(ex, runGroup(std::move(group), ex), "cola de guardado");
    }
}

std::vector<StoreQueue::WaiterPtr> StoreQueue::takeGroupLocked() {
    // In arrival order; the first always goes, however large.
    std::vector<WaiterPtr> group;
    std::size_t records = 0, bytes = 0;
    while (!waiting_.empty()) {
        const Waiter& w = *waiting_.front();
        if (!group.empty() &&
            (records + w.records.size() > options_.groupRecords || bytes + w.bytes > options_.groupBytes))
            break;
        records += w.records.size();
        bytes += w.bytes;
        group.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    return group;
}

asio::awaitable<void> StoreQueue::runGroup(std::vector<WaiterPtr> group, asio::any_io_executor ex) {
    // The group ends when its earliest member has to answer.
    storage::BatchOptions options = group.front()->options;
    storage::GroupMembers members;
    members.reserve(group.size());
    for (auto& w : group) {
        options.deadline = std::min(options.deadline, w->options.deadline);
        options.commitCheckDeadline =
            std::min(options.commitCheckDeadline, std::max(w->options.deadline, w->options.commitCheckDeadline));
        members.push_back(std::move(w->records));
    }
    std::vector<storage::BatchResult> results;
    std::exception_ptr failure;
    try {
        auto stored = store_.storeGroup(std::move(members), options);
        results = co_await std::move(stored);
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        WaiterPtr& w = group[i];
        if (failure) {
            w->failure = failure;
        } else {
            if (i < results.size()) w->result = std::move(results[i]);
            // Rows the store never reported on were not stored.
            w->result.rows.resize(w->count, storage::RowResult{storage::RowStatus::notStored, {}});
        }
        // The timer belongs to the waiter's executor: woken there.
        asio::post(w->executor, [w] { w->wake.cancel(); });
    }
    {
        std::lock_guard lock(mutex_);
        --inFlight_;
    }
    startGroups(ex);
}

}  // namespace intake
