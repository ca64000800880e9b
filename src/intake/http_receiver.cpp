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

net::HttpResponse summaryReply(unsigned status, std::string_view message, std::int64_t recordsProcessed,
                               std::string_view statusText) {
    json::Value response = json::Value::object();
    response.set("status", json::Value::string(statusText));
    response.set("message", json::Value::string(message));
    response.set("records_processed", json::Value::number(static_cast<double>(recordsProcessed)));
    response.set("table", json::Value::string(tableName));
    net::HttpResponse w;
    w.status = status;
    w.headers = {{"Content-Type", "application/json"}};
    (void)json::writeCanonical(response, w.body);  // only strings and a finite number: cannot fail
    w.body.push_back('\n');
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

    if (lostRows) {
        co_return summaryReply(503, "Error al guardar los datos en la base de datos", recordsProcessed, "error");
    }
    co_return summaryReply(200, "Datos de Flespi recibidos y guardados correctamente", recordsProcessed, "success");
}

}  // namespace intake
