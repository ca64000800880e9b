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
    storage::GroupMembers one;
    one.push_back(std::move(records));
    auto stored = storeGroup(std::move(one), options);
    std::vector<storage::BatchResult> results = co_await std::move(stored);
    co_return std::move(results.front());
}

asio::awaitable<std::vector<storage::BatchResult>> StoreQueue::storeGroup(storage::GroupMembers members,
                                                                          storage::BatchOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    for (const auto& member : members) {
        waiter->counts.push_back(member.size());
        waiter->records += member.size();
        for (const auto& r : member) waiter->bytes += r.ident.size() + r.json.size();
    }
    if (waiter->records == 0) co_return std::vector<storage::BatchResult>(members.size());
    waiter->members = std::move(members);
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
    co_return std::move(waiter->results);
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
    // In arrival order; the first always goes, however large. A caller that
    // asks for smaller transactions bounds the one it rides in.
    std::vector<WaiterPtr> group;
    std::size_t records = 0, bytes = 0, limit = options_.groupRecords;
    while (!waiting_.empty()) {
        const Waiter& w = *waiting_.front();
        const std::size_t own = w.options.transactionRecords;
        const std::size_t bound = own != 0 ? std::min(limit, own) : limit;
        if (!group.empty() && (records + w.records > bound || bytes + w.bytes > options_.groupBytes)) break;
        limit = bound;
        records += w.records;
        bytes += w.bytes;
        group.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    return group;
}

asio::awaitable<void> StoreQueue::runGroup(std::vector<WaiterPtr> group, asio::any_io_executor ex) {
    // The transaction ends when its earliest member has to answer.
    storage::BatchOptions options = group.front()->options;
    options.transactionRecords = 0;
    // Each member's own time for the check, never before its deadline.
    options.commitCheckDeadline = std::max(options.deadline, options.commitCheckDeadline);
    storage::GroupMembers members;
    for (auto& w : group) {
        options.deadline = std::min(options.deadline, w->options.deadline);
        options.commitCheckDeadline =
            std::min(options.commitCheckDeadline, std::max(w->options.deadline, w->options.commitCheckDeadline));
        for (auto& m : w->members) members.push_back(std::move(m));
    }
    std::vector<storage::BatchResult> results;
    std::exception_ptr failure;
    try {
        auto stored = store_.storeGroup(std::move(members), options);
        results = co_await std::move(stored);
    } catch (...) {
        failure = std::current_exception();
    }
    std::size_t next = 0;  // the first result of the waiter at hand
    for (WaiterPtr& w : group) {
        if (failure) {
            w->failure = failure;
        } else {
            w->results.resize(w->counts.size());
            for (std::size_t m = 0; m < w->counts.size(); ++m, ++next) {
                if (next < results.size()) w->results[m] = std::move(results[next]);
                // Rows the store never reported on were not stored.
                w->results[m].rows.resize(w->counts[m], storage::RowResult{storage::RowStatus::notStored, {}});
            }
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
