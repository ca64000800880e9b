// The HTTP receiver: every request that the server's routing lets through
// lands here, whatever its path or method. It decodes the body, stores the
// records that have a non-empty ident as one batch and answers with a JSON
// summary once the batch's outcome is known.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/limits.hpp"
#include "intake/intake_observers.hpp"
#include "intake/intake_rule.hpp"
#include "net/http_message.hpp"
#include "storage/record_store.hpp"

namespace intake {

class HttpReceiver {
public:
    // How long a request's batch may take: well inside the server's write
    // timeout, so the reply is never lost while its rows are stored.
    static constexpr std::chrono::seconds batchDeadline{10};
    // How long a batch whose COMMIT went unanswered may look into the table
    // for whether it committed (a cluster's failover takes several seconds):
    // still a second inside the write timeout.
    static constexpr std::chrono::milliseconds commitCheckLimit =
        common::limits::httpWriteTimeout - std::chrono::seconds(1);

    // Bodies of at least this many bytes are decoded on a worker thread:
    // decoding takes about 2 ms per MiB (far more for millions of records
    // without ident, each logged: up to 0.2 s for a MiB of them), and an io
    // thread that long busy would accept nothing, answer none of its other
    // connections and, on the UDP receiver's, leave datagrams to overflow
    // the socket's buffer. Smaller ones, a platform's usual batch of 1,000
    // records among them, are decoded at once: the hop to a worker and back
    // would add to their reply's wait.
    static constexpr std::size_t workerBodyBytes = 1024 * 1024;

    explicit HttpReceiver(storage::BatchStore& store, IntakeObservers observers = {});

    // The handler "tarvelo".
    boost::asio::awaitable<net::HttpResponse> tarvelo(net::HttpRequest& r);

private:
    // The summary object's texts around the count, encoded once.
    struct SummaryTexts {
        std::string head;  // {"message":<message>,"records_processed":
        std::string tail;  // ,"status":<status>,"table":<table>}
    };
    SummaryTexts makeSummaryTexts(std::string_view message, std::string_view statusText) const;
    // Once a minute at most: the sender chose the batch size, so only the
    // operator can make batches fit the deadline.
    void hintBatchesTooSlow();
    // The body's records as rows, or nullopt when it is not JSON (then
    // logged and written to the dead-letter file). Lets go of the body.
    std::optional<PreparedRecords> decodeBody(net::HttpRequest& r);

    storage::BatchStore& store_;
    IntakeObservers observers_;
    SummaryTexts success_;
    SummaryTexts failure_;
    const std::string storedLine_;  // a stored row's console line
    // When the last hint was logged (steady clock, nanoseconds); shared by
    // every thread that serves requests.
    std::atomic<std::int64_t> lastSlowHint_{0};
    // Decodes large bodies; as many threads as cores.
    boost::asio::thread_pool workers_;
};

}  // namespace intake
