// tarvelo: read -> decode -> one insert per record -> reply. A failed record
// never stops the others. The reply is 200 unless a row was lost for a
// reason the sender can cure by retrying (then 503, so the platform keeps
// the batch); a row the database refused for its data keeps the 200, since
// a retry would be refused again forever.
#include "intake/http_receiver.hpp"

#include <cstdint>

#include "common/output.hpp"
#include "intake/payload.hpp"
#include "intake/shared_state.hpp"
#include "json/writer.hpp"
#include "storage/record_table.hpp"

namespace intake {

namespace {

net::HttpResponse plainTextReply(unsigned status, std::string_view text) {
    net::HttpResponse w;
    w.status = status;
    w.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    w.body.reserve(text.size() + 1);
    w.body.append(text);
    w.body.push_back('\n');
    return w;
}

// The summary object {"message","records_processed","status","table"} in
// the canonical writer's key order. Only the count changes from request to
// request, so the texts are encoded by the writer once per (status, message)
// and the count is laid in between.
struct SummaryTexts {
    std::string head;  // {"message":<message>,"records_processed":
    std::string tail;  // ,"status":<status>,"table":<table>}
};

SummaryTexts makeSummaryTexts(std::string_view message, std::string_view statusText) {
    SummaryTexts t;
    t.head = "{\"message\":";
    (void)json::writeCanonical(json::Value::string(message), t.head);  // texts never fail
    t.head += ",\"records_processed\":";
    t.tail = ",\"status\":";
    (void)json::writeCanonical(json::Value::string(statusText), t.tail);
    t.tail += ",\"table\":";
    (void)json::writeCanonical(json::Value::string(tableName), t.tail);
    t.tail += "}\n";
    return t;
}

net::HttpResponse summaryReply(unsigned status, const SummaryTexts& texts, std::int64_t recordsProcessed) {
    net::HttpResponse w;
    w.status = status;
    w.headers = {{"Content-Type", "application/json"}};
    w.body.reserve(texts.head.size() + 20 + texts.tail.size());
    w.body += texts.head;
    w.body += std::to_string(recordsProcessed);
    w.body += texts.tail;
    return w;
}

// SQLSTATE classes 22 (data exception) and 23 (integrity constraint): the
// server refused this row's data, and sending it again cannot help.
bool refusedForItsData(const common::Error& e) {
    return e.code.size() == 5 && e.code[0] == '2' && (e.code[1] == '2' || e.code[1] == '3');
}

}  // namespace

boost::asio::awaitable<net::HttpResponse> tarvelo(net::HttpRequest& r) {
    if (r.bodyError) {
        common::logLine("Error leyendo el cuerpo de Flespi: " + *r.bodyError);
        if (r.bodyTooLarge) {
            auto w = plainTextReply(413, "Error al leer la petición");
            w.close = true;
            co_return w;
        }
        co_return plainTextReply(400, "Error al leer la petición");
    }

    auto dataArray = decodePayload(r.body);
    if (!dataArray) {
        common::logLine("Error parseando JSON: " + dataArray.error().message);
        co_return plainTextReply(400, "Error al parsear JSON");
    }

    std::int64_t recordsProcessed = 0;
    bool lostRows = false;
    for (const auto& data : *dataArray) {
        const json::Value* identValue = findIdent(data);
        if (!identValue) {
            common::logLine("No se encontró el campo 'ident' en el JSON");
            continue;
        }
        std::string ident = json::textForm(*identValue);
        if (ident.empty()) {
            common::logLine("Campo 'ident' vacío");
            continue;
        }
        std::string jsonDataBytes;
        if (auto written = writeCanonical(data, jsonDataBytes); !written) {
            common::logLine("Error convirtiendo dato a JSON: " + written.error().message);
            continue;
        }
        auto inserted = co_await storage::insertData(tableName, std::move(ident), std::move(jsonDataBytes));
        if (!inserted) {
            common::logLine("Error insertando datos: " + inserted.error().message);
            if (!refusedForItsData(inserted.error())) lostRows = true;
            continue;
        }
        ++recordsProcessed;
    }

    // tableName is fixed before the first request, so these are built once.
    static const SummaryTexts success = makeSummaryTexts("Datos de Flespi recibidos y guardados correctamente", "success");
    static const SummaryTexts failure = makeSummaryTexts("Error al guardar los datos en la base de datos", "error");
    co_return summaryReply(lostRows ? 503 : 200, lostRows ? failure : success, recordsProcessed);
}

}  // namespace intake
