// The intake rule: see intake_rule.hpp.
#include "intake/intake_rule.hpp"

#include "json/writer.hpp"

namespace intake {

// Compares the bytes first, then decodes `stored` and writes it again canonically, so that the
// table's own layout no longer counts. `sent` is not normalised: unless it is canonical already,
// only identical bytes match. Text that does not decode or cannot be written again counts as
// different.
bool sameRecordJson(std::string_view stored, std::string_view sent) {
    if (stored == sent) return true;
    // One object, as every row holds; a list of one would decode alike.
    const std::size_t first = stored.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || stored[first] != '{') return false;
    auto list = decodePayload(stored);
    if (!list || list->size() != 1) return false;
    std::string canonical;
    return json::writeCanonical((*list)[0], canonical) && canonical == sent;
}

PreparedRecords prepareRecords(const RecordList& list, const IntakeRule& rule, common::ServiceMetrics* metrics) {
    PreparedRecords prepared;
    prepared.records.reserve(list.size());
    // Counts the skipped records too, so this number less the three skip counters is what goes to
    // the store.
    if (metrics) metrics->recordsReceived.of(rule.udp).add(list.size());
    common::LogBatch skipped;  // written before the records go to the store
    // A note held back takes the number of records accepted so far as its `before`: with two
    // accepted and the third skipped it gets 2, and recordOutcome logs it after row 1.
    auto skip = [&](common::Counter* counter, std::string line) {
        if (metrics && counter) counter->add();
        if (rule.skipLinesAtOnce) skipped.add(line);
        else
            prepared.notes.push_back({prepared.records.size(), std::move(line)});
    };
    for (const auto& item : list) {
        const json::Value* identValue = findIdent(item);
        if (identValue == nullptr) {
            skip(metrics ? &metrics->skippedNoIdent : nullptr, std::string(rule.noIdentLine));
            continue;
        }
        storage::BatchRecord record{json::textForm(*identValue), {}};
        if (record.ident.empty() && !rule.storeEmptyIdent) {
            skip(metrics ? &metrics->skippedEmptyIdent : nullptr, "Campo 'ident' vacío");
            continue;
        }
        // On failure the whole record is dropped, so a partly written text cannot reach the batch.
        if (auto written = json::writeCanonical(item, record.json); !written) {
            skip(metrics ? &metrics->skippedNotEncodable : nullptr,
                 std::string(rule.notEncodable) + written.error().message);
            continue;
        }
        prepared.records.push_back(std::move(record));
    }
    return prepared;
}

std::uint64_t recordOutcome(const IntakeRule& rule, const PreparedRecords& prepared,
                            const std::vector<storage::RowResult>& rows,
                            const std::vector<storage::BatchRecord>& records, std::string_view remote,
                            const IntakeObservers& observers, std::string_view storedLines, common::ConsoleBatch& out) {
    std::vector<DeadLetterEntry> refused;
    std::uint64_t stored = 0, refusedRows = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].status == storage::RowStatus::stored) ++stored;
        // A notStored row gets neither counter nor dead letter here, only its error line below;
        // over HTTP, tarvelo answers it with 503 so that the sender resends it.
        if (rows[i].status != storage::RowStatus::refused) continue;
        ++refusedRows;
        // Entries are gathered only when there is a dead-letter file, which is why the append
        // below needs no null check. A refused row without a matching record is still counted and
        // logged.
        if (observers.deadLetters && i < records.size())
            refused.push_back(
                {rule.udp ? "udp" : "http", std::string(remote), rows[i].error.message, records[i].json, std::nullopt});
    }
    if (observers.metrics) {
        observers.metrics->rowsStored.of(rule.udp).add(stored);
        observers.metrics->rowsRefused.of(rule.udp).add(refusedRows);
    }
    // Written before the log lines that name them.
    if (!refused.empty()) observers.deadLetters->append(refused);
    std::size_t note = 0;
    // Runs one step past the last row to write the notes that follow it: with two rows and notes
    // at 0 and 2, the order is note, row 0, row 1, note. `note` only moves forward, which relies
    // on prepareRecords adding notes in ascending `before`.
    for (std::size_t i = 0; i <= rows.size(); ++i) {
        for (; note < prepared.notes.size() && prepared.notes[note].before <= i; ++note)
            out.logLine(prepared.notes[note].logLine);
        if (i == rows.size()) break;
        if (rows[i].status == storage::RowStatus::stored) out.add(storedLines);
        else
            out.logLine(std::string(rule.rowError) + rows[i].error.message);
    }
    return stored;
}

}  // namespace intake
