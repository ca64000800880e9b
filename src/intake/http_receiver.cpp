// tarvelo: read -> decode -> one batch of the records with an ident ->
// reply. A record skipped before the batch never stops the others. The reply
// is 200 unless a row was lost for a reason the sender can cure by retrying
// (then 503, so the platform keeps the batch); a row the database refused
// for its data keeps the 200, since a retry would be refused again forever.
#include "intake/http_receiver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "common/output.hpp"
#include "intake/intake_rule.hpp"
#include "intake/payload.hpp"
#include "json/writer.hpp"
#include "net/http_routing.hpp"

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
      storedLine_("Datos insertados correctamente en la tabla " + store.tableName() + "\n"),
      workers_(std::max(1U, std::thread::hardware_concurrency())) {}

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

std::optional<PreparedRecords> HttpReceiver::decodeBody(net::HttpRequest& r) {
    auto dataArray = decodePayload(r.body);
    if (!dataArray) {
        // Written before the log line that names it; the body, not read
        // again, goes to it without a copy.
        if (observers_.deadLetters)
            observers_.deadLetters->append(
                {{"http", r.remote, dataArray.error().message, std::nullopt, std::move(r.body)}});
        common::logLine("Error parseando JSON: " + dataArray.error().message);
        return std::nullopt;
    }
    std::string().swap(r.body);
    return prepareRecords(*dataArray, httpIntake, observers_.metrics);
}

boost::asio::awaitable<net::HttpResponse> HttpReceiver::tarvelo(net::HttpRequest& r) {
    // From the header's arrival, so that a slow body cannot push the batch
    // past the write timeout: a batch stored after its reply was given up
    // would be stored again by the sender's resend.
    const auto arrival =
        r.receivedAt == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : r.receivedAt;
    const auto deadline = arrival + batchDeadline;
    if (r.bodyError) {
        common::logLine("Error leyendo el cuerpo de Flespi: " + *r.bodyError);
        if (r.bodyTooLarge) {
            auto w = net::plainTextReply(413, "Error al leer la petición");
            w.close = true;
            co_return w;
        }
        co_return net::plainTextReply(400, "Error al leer la petición");
    }

    // The decoded records and the body are let go before the batch is
    // written: for a large body they are most of the request's memory.
    std::optional<PreparedRecords> decoded;
    if (r.body.size() < workerBodyBytes) {
        decoded = decodeBody(r);
    } else {
        // Named first: g++ 12 miscompiles some temporaries inside a co_await expression.
        auto onWorker = boost::asio::co_spawn(
            workers_,
            [this, &r]() -> boost::asio::awaitable<std::optional<PreparedRecords>> { co_return decodeBody(r); },
            boost::asio::use_awaitable);
        decoded = co_await std::move(onWorker);
    }
    if (!decoded) co_return net::plainTextReply(400, "Error al parsear JSON");
    PreparedRecords prepared = std::move(*decoded);

    std::int64_t recordsProcessed = 0;
    bool lostRows = false;
    if (!prepared.records.empty()) {
        storage::BatchOptions options;
        options.deadline = deadline;
        options.commitCheckDeadline = arrival + commitCheckLimit;
        // Named first: g++ 12 miscompiles some temporaries inside a co_await expression.
        auto stored = store_.storeBatch(std::move(prepared.records), options);
        storage::BatchResult result = co_await std::move(stored);
        if (result.deadlineExpired) hintBatchesTooSlow();
        for (const auto& row : result.rows) lostRows = lostRows || row.status == storage::RowStatus::notStored;
        // The lines only now, after the commit, in record order.
        common::ConsoleBatch out;
        recordsProcessed = static_cast<std::int64_t>(
            recordOutcome(httpIntake, prepared, result.rows, result.records, r.remote, observers_, storedLine_, out));
    }
    const SummaryTexts& texts = lostRows ? failure_ : success_;
    net::HttpResponse w;
    w.status = lostRows ? 503 : 200;
    w.headers = {{"Content-Type", "application/json"}};
    w.body.reserve(texts.head.size() + 20 + texts.tail.size());
    w.body += texts.head;
    w.body += std::to_string(recordsProcessed);
    w.body += texts.tail;
    co_return w;
}

}  // namespace intake
