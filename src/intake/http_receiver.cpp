// tarvelo: read -> decode -> one batch of the records with an ident ->
// reply. A record skipped before the batch never stops the others. The reply
// is 200 unless a row was lost for a reason the sender can cure by retrying
// (then 503, so the platform keeps the batch); a row the database refused
// for its data keeps the 200, since a retry would be refused again forever.
#include "intake/http_receiver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "common/output.hpp"
#include "intake/intake_rule.hpp"
#include "intake/payload.hpp"
#include "json/writer.hpp"
#include "net/http_routing.hpp"
#include "storage/record_feed.hpp"

namespace intake {

namespace {

constexpr std::chrono::minutes slowHintInterval{1};

}  // namespace

void HttpReceiver::hintBatchesTooSlow() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = lastSlowHint_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < std::chrono::nanoseconds(slowHintInterval).count()) return;
    if (!lastSlowHint_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    common::logLine("Los lotes HTTP tardan más de " + std::to_string(batchDeadline.count()) +
                    " s en guardarse y se rechazan con 503; reduzca el tamaño de lote de la plataforma");
}

HttpReceiver::HttpReceiver(storage::BatchStore& store, IntakeObservers observers)
    : store_(store),
      observers_(observers),
      success_(makeSummaryTexts("Datos de Flespi recibidos y guardados correctamente", "success")),
      failure_(makeSummaryTexts("Error al guardar los datos en la base de datos", "error")),
      storedLine_("Datos insertados correctamente en la tabla " + store.tableName() + "\n") {}

// The summary object {"message","records_processed","status","table"} in the
// canonical writer's key order. Only the count changes from request to
// request, so the texts are encoded by the writer once and the count is laid
// in between.
HttpReceiver::SummaryTexts HttpReceiver::makeSummaryTexts(std::string_view message, std::string_view statusText) const {
    SummaryTexts t;
    t.head = "{\"message\":";
    (void)json::writeCanonical(json::Value::string(message), t.head);  // texts never fail
    t.head += ",\"records_processed\":";
    t.tail = ",\"status\":";
    (void)json::writeCanonical(json::Value::string(statusText), t.tail);
    t.tail += ",\"table\":";
    (void)json::writeCanonical(json::Value::string(store_.tableName()), t.tail);
    t.tail += "}\n";
    return t;
}

boost::asio::awaitable<net::HttpResponse> HttpReceiver::tarvelo(net::HttpRequest& r) {
    // From the header's arrival, so that a slow body cannot push the batch
    // past the write timeout: a batch stored after its reply was given up
    // would be stored again by the sender's resend.
    const auto arrival =
        r.receivedAt == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : r.receivedAt;
    if (r.bodyError) {
        common::logLine("Error leyendo el cuerpo de Flespi: " + *r.bodyError);
        if (r.bodyTooLarge) {
            auto w = net::plainTextReply(413, "Error al leer la petición");
            w.close = true;
            co_return w;
        }
        co_return net::plainTextReply(400, "Error al leer la petición");
    }
    storage::BatchOptions options;
    options.deadline = arrival + batchDeadline;
    options.commitCheckDeadline = arrival + commitCheckLimit;
    if (worthFeeding(r.body)) {
        auto fed = storeAsDecoded(r, std::move(options));
        co_return co_await std::move(fed);
    }

    // The decoded records and the body are let go before the batch is
    // written: for a large body they are most of the request's memory.
    PreparedRecords prepared;
    {
        auto dataArray = decodePayload(r.body);
        if (!dataArray) co_return refusePayload(r, dataArray.error());
        std::string().swap(r.body);
        prepared = prepareRecords(*dataArray, httpIntake, observers_.metrics);
    }
    storage::BatchResult result;
    if (!prepared.records.empty()) {
        // Named first: g++ 12 miscompiles some temporaries inside a co_await expression.
        auto stored = store_.storeBatch(std::move(prepared.records), std::move(options));
        result = co_await std::move(stored);
    }
    co_return reply(prepared, result, r.remote);
}

bool HttpReceiver::worthFeeding(std::string_view body) {
    if (body.size() < feedFromBytes) return false;
    auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && body[first] == '[';
}

// The records go to the store as they are decoded (storage/record_feed.hpp),
// so that the server inserts the first ones while the rest is decoded. What
// the sender, the console, the log and the metrics see is what the
// whole-payload path gives: a payload that fails to decode stores nothing
// and its skipped records are neither logged nor counted.
boost::asio::awaitable<net::HttpResponse> HttpReceiver::storeAsDecoded(net::HttpRequest& r,
                                                                       storage::BatchOptions options) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto feed = std::make_shared<storage::RecordFeed>();
    options.feed = feed;
    // However the decoding ends, the transaction waiting on the feed is let
    // go (failing a finished feed changes nothing).
    struct FailUnlessFinished {
        storage::RecordFeed& feed;
        ~FailUnlessFinished() { feed.fail(); }
    } settle{*feed};

    struct Storing {
        explicit Storing(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;  // cancelled once the store is done
        bool done = false;
        storage::BatchResult result;
        std::exception_ptr failure;
    };
    auto storing = std::make_shared<Storing>(ex);
    asio::co_spawn(ex, store_.storeBatch({}, options),
                   [storing](std::exception_ptr failure, storage::BatchResult result) {
                       storing->failure = failure;
                       storing->result = std::move(result);
                       storing->done = true;
                       storing->wake.cancel();
                   });
    // Until the store has taken the feed on (a few hand-overs on this
    // thread), so that the first rows can leave while the rest is decoded.
    // A store queue busy with other transactions takes it later, all at once.
    for (int i = 0; i < 16 && !feed->claimed(); ++i) co_await asio::post(ex, asio::use_awaitable);

    PreparedRecords prepared;
    std::vector<std::pair<std::size_t, SkippedRecord>> skipped;  // with the records stored before it
    std::vector<storage::BatchRecord> chunk;
    std::size_t fed = 0;
    auto onRecord = [&](const Record& item) {
        storage::BatchRecord row;
        if (auto skip = makeRow(item, httpIntake, observers_.metrics, row)) {
            skipped.emplace_back(fed + chunk.size(), std::move(*skip));
            return;
        }
        chunk.push_back(std::move(row));
        if (chunk.size() == feedChunk) {
            fed += chunk.size();
            feed->push(std::move(chunk));
            chunk = {};
            chunk.reserve(feedChunk);
        }
    };
    chunk.reserve(feedChunk);
    std::optional<net::HttpResponse> refused;
    {
        auto dataArray = decodePayload(r.body, onRecord);
        if (dataArray) {
            feed->push(std::move(chunk));
            feed->finish();
            if (observers_.metrics) observers_.metrics->recordsReceived.of(false).add(dataArray->size());
        } else {
            feed->fail();
            refused = refusePayload(r, dataArray.error());
        }
    }
    std::string().swap(r.body);
    // Counted and logged, in record order, once the payload is known to decode.
    if (!refused)
        for (auto& [before, skip] : skipped) prepared.skip(httpIntake, std::move(skip), before);

    if (!storing->done) {
        boost::system::error_code ec;
        co_await storing->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (refused) co_return std::move(*refused);
    if (storing->failure) std::rethrow_exception(storing->failure);
    co_return reply(prepared, storing->result, r.remote);
}

net::HttpResponse HttpReceiver::refusePayload(const net::HttpRequest& r, const common::Error& error) {
    // Written before the log line that names it.
    if (observers_.deadLetters)
        observers_.deadLetters->append({{"http", r.remote, error.message, std::nullopt, r.body}});
    common::logLine("Error parseando JSON: " + error.message);
    return net::plainTextReply(400, "Error al parsear JSON");
}

net::HttpResponse HttpReceiver::reply(const PreparedRecords& prepared, const storage::BatchResult& result,
                                      std::string_view remote) {
    if (result.deadlineExpired) hintBatchesTooSlow();
    bool lostRows = false;
    for (const auto& row : result.rows) lostRows = lostRows || row.status == storage::RowStatus::notStored;
    std::uint64_t recordsProcessed = 0;
    {
        // The lines only now, after the commit, in record order.
        common::ConsoleBatch out;
        recordsProcessed =
            recordOutcome(httpIntake, prepared, result.rows, result.records, remote, observers_, storedLine_, out);
    }
    const SummaryTexts& texts = lostRows ? failure_ : success_;
    net::HttpResponse w;
    w.status = lostRows ? 503 : 200;
    w.headers = {{"Content-Type", "application/json"}};
    w.body.reserve(texts.head.size() + 20 + texts.tail.size());
    w.body += texts.head;
    w.body += std::to_string(recordsProcessed);
    w.body += texts.tail;
    return w;
}

}  // namespace intake
