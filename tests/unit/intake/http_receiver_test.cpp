// The HTTP receiver over a stand-in store: which batch it hands over, and the
// reply and lines it gives for each per-row outcome the store can report
// (refused for SQLSTATE class 22 or 23, not stored after class 40 retries,
// a lost connection, a commit whose outcome is unknown).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "intake/http_receiver.hpp"
#include "transcript.hpp"

namespace {

using storage::RowStatus;

// Answers each record by its ident: "ok" stored; "data" refused (22001);
// "dup" refused (23000); "busy" not stored (40001, after its retries);
// "lost" not stored (connection lost). "unknown" makes the whole batch a
// commit with no reply.
class FakeStore final : public storage::BatchStore {
public:
    const std::string& tableName() const override { return table_; }
    // Gives one row per record, in record order, and never suspends. An ident the chain does not
    // name, "unknown" included, first gets a stored row; only rows and commitUnknown are filled
    // in.
    boost::asio::awaitable<storage::BatchResult> storeBatch(std::vector<storage::BatchRecord> records,
                                                            storage::BatchOptions options) override {
        // A copy, because both loops below still read records; moving the batch away here would
        // leave them nothing to answer.
        batches.push_back(records);
        deadlines.push_back(options.deadline);
        commitChecks.push_back(options.commitCheckDeadline);
        storage::BatchResult result;
        for (const auto& r : records) {
            if (r.ident == "data")
                result.rows.push_back({RowStatus::refused, error("Error 1406 (22001): Data too long", "22001")});
            else if (r.ident == "dup")
                result.rows.push_back({RowStatus::refused, error("Error 4025 (23000): CONSTRAINT failed", "23000")});
            else if (r.ident == "busy")
                result.rows.push_back({RowStatus::notStored, error("Error 1213 (40001): Deadlock found", "40001")});
            else if (r.ident == "lost")
                result.rows.push_back({RowStatus::notStored, error("invalid connection", "")});
            else
                result.rows.push_back({RowStatus::stored, {}});
        }
        // One unanswered COMMIT covers the whole batch, so a single "unknown" turns every row to
        // not stored, also those the loop above marked stored or refused.
        for (const auto& r : records) {
            if (r.ident != "unknown") continue;
            result.commitUnknown = true;
            for (auto& row : result.rows)
                row = {RowStatus::notStored, error("invalid connection (sin respuesta al COMMIT)", "")};
        }
        co_return result;
    }

    std::vector<std::vector<storage::BatchRecord>> batches;
    std::vector<std::chrono::steady_clock::time_point> deadlines;
    std::vector<std::chrono::steady_clock::time_point> commitChecks;

private:
    // The outcome test's prefix repeats this opening text word for word, so the two have to change
    // together.
    static common::Error error(const std::string& reason, const std::string& state) {
        return common::Error{"error al insertar datos en flespi_test: " + reason, state};
    }
    std::string table_ = "flespi_test";
};

using intaketest::Transcript;

struct Reply {
    net::HttpResponse response;
    std::string transcript;
};

// Runs one request to its end on an io_context of its own. A receivedAt left at its default is the
// clock's epoch; the batch test below expects the deadline to count from the present in that case.
Reply post(intake::HttpReceiver& receiver, std::string body, std::chrono::steady_clock::time_point receivedAt = {}) {
    net::HttpRequest request;
    request.method = "POST";
    request.target = "/";
    request.body = std::move(body);
    request.receivedAt = receivedAt;
    Reply reply;
    boost::asio::io_context io;
    // Capturing starts before the coroutine is spawned, so that nothing printed while handling the
    // request is missed.
    Transcript transcript;
    boost::asio::co_spawn(io, receiver.tarvelo(request), [&](std::exception_ptr e, net::HttpResponse r) {
        // An exception that leaves the coroutine arrives here as e; without this check the test
        // would go on with an empty response.
        EXPECT_FALSE(e);
        reply.response = std::move(r);
    });
    // Returns once the coroutine and its handler are done, so the response is filled in while the
    // locals the handler refers to are still alive. Only then is the transcript finished, which
    // gives both streams back and reads the file.
    io.run();
    reply.transcript = transcript.finish();
    return reply;
}

// The exact reply body, line feed included. The one flag picks both message and status, so a reply
// that mixes a success message with an error status cannot match.
std::string summary(bool success, int count) {
    return std::string("{\"message\":\"") +
           (success ? "Datos de Flespi recibidos y guardados correctamente"
                    : "Error al guardar los datos en la base de datos") +
           "\",\"records_processed\":" + std::to_string(count) + ",\"status\":\"" + (success ? "success" : "error") +
           "\",\"table\":\"flespi_test\"}\n";
}

// A refused row does not spoil the reply, since sending the record again would not help: ok, data,
// ok gives 200 with 2 processed. One row not stored is enough for 503, yet the count still holds
// what was stored: ok, busy gives 503 with 1.
TEST(HttpReceiver, ReplyAndLinesFollowEachRowsOutcome) {
    const std::string stored = "Datos insertados correctamente en la tabla flespi_test\n";
    const std::string prefix = "LOG Error insertando datos: error al insertar datos en flespi_test: ";
    struct Case {
        std::string name, body;
        unsigned status;
        int processed;
        std::string transcript;
    };
    // More success lines than one console write takes, with a refused row
    // after them: every line once, in order.
    std::string manyBody = "[", manyLines;
    // Each success line has 55 bytes, so 3000 of them make 165,000 bytes of output. Every element
    // ends in a comma, which is why the text appended after the loop has to start with another
    // element.
    for (int i = 0; i < 3000; ++i) {
        manyBody += R"({"ident":"ok"},)";
        manyLines += stored;
    }
    // The refused row sits between stored ones, so its log line must come after 3000 console lines
    // and before the last. It is not counted: 3000 + 1 gives the 3001 expected below.
    manyBody += R"({"ident":"data"},{"ident":"ok"}])";
    manyLines += prefix + "Error 1406 (22001): Data too long\n" + stored;
    const Case cases[] = {
        {"all stored", R"([{"ident":"ok"},{"ident":"ok"}])", 200, 2, stored + stored},
        {"many lines", manyBody, 200, 3001, manyLines},
        {"data exception (22) is refused, the rest stored", R"([{"ident":"ok"},{"ident":"data"},{"ident":"ok"}])", 200,
         2, stored + prefix + "Error 1406 (22001): Data too long\n" + stored},
        {"integrity constraint (23) is refused", R"([{"ident":"dup"}])", 200, 0,
         prefix + "Error 4025 (23000): CONSTRAINT failed\n"},
        {"transaction rollback (40) that outlived its retries asks for a resend",
         R"([{"ident":"ok"},{"ident":"busy"}])", 503, 1, stored + prefix + "Error 1213 (40001): Deadlock found\n"},
        {"lost connection asks for a resend", R"([{"ident":"lost"},{"ident":"lost"}])", 503, 0,
         prefix + "invalid connection\n" + prefix + "invalid connection\n"},
        {"commit with no reply asks for a resend and says so", R"([{"ident":"unknown"}])", 503, 0,
         prefix + "invalid connection (sin respuesta al COMMIT)\n"},
        {"records skipped before the batch", R"([{"v":1},{"ident":""},{"ident":"ok"}])", 200, 1,
         "LOG No se encontró el campo 'ident' en el JSON\nLOG Campo 'ident' vacío\n" + stored},
        {"nothing to store", "[]", 200, 0, ""},
    };
    // Store and receiver are new for each case, so no case sees what an earlier one left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store;
        intake::HttpReceiver receiver(store);
        Reply reply = post(receiver, c.body);
        EXPECT_EQ(reply.response.status, c.status);
        EXPECT_EQ(reply.response.body, summary(c.status == 200, c.processed));
        EXPECT_EQ(reply.transcript, c.transcript);
    }
}

// Four elements give three records: the one without ident is left out and the rest keep their
// order. The number 7 becomes the text "7" as ident but stays a number in the JSON, whose keys
// come out sorted.
TEST(HttpReceiver, HandsOverOneBatchInRecordOrderWithADeadline) {
    FakeStore store;
    intake::HttpReceiver receiver(store);
    // Taken before the request runs, so that the receiver's own clock reading cannot be earlier
    // and the lower bound below holds.
    auto before = std::chrono::steady_clock::now();
    Reply reply = post(receiver, R"([{"ident":"b","v":2},{"x":0},{"ident":7,"a":[1]},{"ident":"a"}])");
    // An ASSERT, because the lines below index into the batch and the deadlines.
    ASSERT_EQ(store.batches.size(), 1u);
    const auto& batch = store.batches[0];
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].ident, "b");
    EXPECT_EQ(batch[0].json, R"({"ident":"b","v":2})");
    EXPECT_EQ(batch[1].ident, "7");
    EXPECT_EQ(batch[1].json, R"({"a":[1],"ident":7})");
    EXPECT_EQ(batch[2].ident, "a");
    // Inside the server's 15 s write timeout.
    EXPECT_GE(store.deadlines[0], before + intake::HttpReceiver::batchDeadline);
    EXPECT_LT(store.deadlines[0], std::chrono::steady_clock::now() + std::chrono::seconds(15));
}

// A request whose body took long to arrive has that much less time left:
// its batch, and the look into an unanswered COMMIT after it, must end
// before the reply's write timeout, 15 s after the header.
TEST(HttpReceiver, DeadlineCountsFromTheHeadersArrival) {
    FakeStore store;
    intake::HttpReceiver receiver(store);
    // Eight of the fifteen seconds are already gone. With a fixed arrival time the deadlines can
    // be compared exactly, where the test above can only give bounds.
    const auto arrived = std::chrono::steady_clock::now() - std::chrono::seconds(8);
    post(receiver, R"([{"ident":"a"}])", arrived);
    ASSERT_EQ(store.deadlines.size(), 1u);
    EXPECT_EQ(store.deadlines[0], arrived + intake::HttpReceiver::batchDeadline);
    // Six seconds from now in this case, which leaves one second for the reply before the write
    // timeout.
    EXPECT_EQ(store.commitChecks[0], arrived + std::chrono::seconds(14));
}

// A body cut off in mid-object is answered with 400 before the store is called at all.
TEST(HttpReceiver, NoBatchForAnUnreadableBody) {
    FakeStore store;
    intake::HttpReceiver receiver(store);
    Reply reply = post(receiver, "[{");
    EXPECT_EQ(reply.response.status, 400u);
    EXPECT_TRUE(store.batches.empty());
}

}  // namespace
