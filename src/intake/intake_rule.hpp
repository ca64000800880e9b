// One intake rule for both receivers: how a decoded record becomes a row
// (the ident, its text form, the canonical JSON, and the records skipped)
// and how a store's outcome becomes console and log lines, counters and
// dead letters. What differs between the transports is a field of
// IntakeRule, so that each difference reads in one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/output.hpp"
#include "intake/intake_observers.hpp"
#include "intake/payload.hpp"
#include "storage/record_store.hpp"

namespace intake {

struct IntakeRule {
    bool udp;                       // counters and dead letters by transport
    bool storeEmptyIdent;           // UDP stores an empty ident; HTTP skips it ("Campo 'ident' vacío")
    bool skipLinesAtOnce;           // HTTP logs a skipped record at once; UDP in record order, after the commit
    std::string_view noIdentLine;   // a record without "ident"
    std::string_view notEncodable;  // before the reason a record could not be written as JSON
    std::string_view rowError;      // before a refused or not stored row's error
};

inline constexpr IntakeRule httpIntake{false,
                                       false,
                                       true,
                                       "No se encontró el campo 'ident' en el JSON",
                                       "Error convirtiendo dato a JSON: ",
                                       "Error insertando datos: "};
inline constexpr IntakeRule udpIntake{true,
                                      true,
                                      false,
                                      "No se encontró 'ident' en datos UDP",
                                      "Error convirtiendo dato UDP a JSON: ",
                                      "Error insertando datos UDP: "};

// What a payload leaves to store: its records with an ident and a JSON text,
// in record order, and the log lines of the records skipped (unless written
// at once), each to be written just before the storable record with index
// `before` (records.size(): after the last one).
struct PreparedRecords {
    struct Note {
        std::size_t before;
        std::string logLine;
    };
    std::vector<storage::BatchRecord> records;
    std::vector<Note> notes;
};

// Whether `stored`, a record as the table gives it back, is the record whose
// canonical text (as prepareRecords writes it) is `sent`: the same bytes,
// or the same record in another layout (MySQL's JSON type keeps its own).
bool sameRecordJson(std::string_view stored, std::string_view sent);

// The payload's records as rows; counts what was received and skipped.
PreparedRecords prepareRecords(const RecordList& list, const IntakeRule& rule, common::ServiceMetrics* metrics);

// After the store: counts the rows, writes the refused ones to the
// dead-letter file (before the lines that name them) with their JSON from
// `records` (when it is there), and gathers the lines in record order in
// `out`: the notes, `storedLines` per stored row, the row error otherwise.
// Returns the rows stored.
std::uint64_t recordOutcome(const IntakeRule& rule, const PreparedRecords& prepared,
                            const std::vector<storage::RowResult>& rows,
                            const std::vector<storage::BatchRecord>& records, std::string_view remote,
                            const IntakeObservers& observers, std::string_view storedLines, common::ConsoleBatch& out);

}  // namespace intake
