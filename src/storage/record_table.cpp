// Record table operations: the table name rule, the statement texts, and
// the creation and insert that run them through the pool.
#include "storage/record_table.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "common/output.hpp"

namespace storage {

// The server ignores the white space; the texts are kept byte for byte
// anyway (line 7 is indented with three tabs), because they are what the
// server logs and shows in its process list. The id is a BIGINT: an INT's
// 2,147,483,647 ids last about ten hours at this service's full rate, and
// past them every insert fails. A table made as INT earlier is left as it is.
const std::string_view createTableTemplate =
    "\n"
    "        CREATE TABLE IF NOT EXISTS %s (\n"
    "            id BIGINT AUTO_INCREMENT PRIMARY KEY,\n"
    "            ident VARCHAR(255) NOT NULL,\n"
    "            json_data JSON NOT NULL,\n"
    "            created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "\t\t\tproceso_parseado INT NOT NULL DEFAULT 0,\n"
    "            UNIQUE KEY unique_id (id)\n"
    "        ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
    "    ";

const std::string_view insertTemplate =
    "\n"
    "        INSERT INTO %s (ident, json_data) \n"
    "        VALUES (?, ?)\n"
    "    ";

namespace {

std::string fill(std::string_view tmpl, std::string_view tableName) {
    std::size_t at = tmpl.find("%s");
    std::string out;
    out.reserve(tmpl.size() + tableName.size());
    out.append(tmpl.substr(0, at)).append(tableName).append(tmpl.substr(at + 2));
    return out;
}

bool allowed(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

common::Error wrap(std::string prefix, const std::string& tableName, const common::Error& inner) {
    prefix.append(tableName).append(": ").append(inner.message);
    return common::Error{std::move(prefix), inner.code};
}

}  // namespace

std::string sanitizeTableName(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    bool inRun = false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (allowed(c)) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
            inRun = false;
        } else if (!inRun) {
            out.push_back('_');
            inRun = true;
        }
    }
    if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(0, "t_");
    return out;
}

std::string createTableStatement(std::string_view tableName) { return fill(createTableTemplate, tableName); }

std::string insertStatement(std::string_view tableName) { return fill(insertTemplate, tableName); }

std::string insertRowsStatement(std::string_view tableName, std::size_t rows) {
    static constexpr std::string_view rowPlaceholders = "(?, ?)";
    std::string out = "INSERT INTO ";
    out.reserve(out.size() + tableName.size() + 40 + rows * (rowPlaceholders.size() + 2));
    out.append(tableName).append(" (ident, json_data) VALUES ");
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) out.append(", ");
        out.append(rowPlaceholders);
    }
    return out;
}

common::Result<void> createTableIfNotExists(Pool& db, const std::string& tableName) {
    if (auto r = db.exec(createTableStatement(tableName)); !r)
        return wrap("error al crear tabla ", tableName, r.error());
    common::console("Tabla " + tableName + " verificada/creada correctamente\n");
    return {};
}

boost::asio::awaitable<common::Result<void>> insertData(Pool& db, const std::string& tableName, std::string ident,
                                                        std::string jsonData) {
    // Copied before the first suspension: the caller's string need not
    // outlive it. The operation is made in a statement of its own: g++ 12
    // miscompiles some temporaries that live inside a co_await expression.
    std::string name = tableName;
    auto insert =
        db.asyncExecPrepared(insertStatement(name), std::move(ident), std::move(jsonData), boost::asio::use_awaitable);
    common::Result<void> r = co_await std::move(insert);
    if (!r) co_return wrap("error al insertar datos en ", name, r.error());
    common::console("Datos insertados correctamente en la tabla " + name + "\n");
    co_return common::Result<void>{};
}

common::Result<void> insertDataBlocking(Pool& db, const std::string& tableName, std::string ident,
                                        std::string jsonData) {
    if (auto r = db.execPrepared(insertStatement(tableName), {std::move(ident), std::move(jsonData)}); !r)
        return wrap("error al insertar datos en ", tableName, r.error());
    common::console("Datos insertados correctamente en la tabla " + tableName + "\n");
    return {};
}

}  // namespace storage
