// The HTTP intake as a sender sees it: the real binary over loopback, raw
// sockets, exact reply bytes, and the rows that land in the sandbox MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "support/db_client.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

using namespace testsupport;

namespace {

// Tests the HTTP intake against one service process and one database client, both shared by the
// whole suite through static members. A test sends raw requests to port_, compares the reply
// bytes, then reads back through rows() what reached the table and through errCount() what reached
// the log. Neither table nor log is cleared between tests, so each test uses ident prefixes of its
// own and compares log counts with one taken before its request. Tests that add triggers or locks
// take them away again, since the next test meets the same table.
class HttpIntake : public ::testing::Test {
protected:
    // Runs once before the first test. Without a database it returns early and leaves service_ and
    // client_ null, which is why SetUp() has to skip each test. The service is started before the
    // client.
    static void SetUpTestSuite() {
        db_ = DbEnv::fromEnvironment();
        if (!db_.available()) return;
        port_ = freePort();
        service_ = std::make_unique<ServiceProcess>(serviceEnv(db_, std::to_string(port_)));
        if (!service_->waitServing(port_)) {
            ADD_FAILURE() << "service did not start: " << service_->out() << service_->err();
        }
        client_ = std::make_unique<DbClient>(db_);
    }
    static void TearDownTestSuite() {
        client_.reset();
        service_.reset();
    }
    // GoogleTest does not run the body of a test skipped here, so no test reaches the null
    // service_ or client_ that an early return from SetUpTestSuite() leaves behind.
    void SetUp() override {
        if (!db_.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
    }

    // The table name follows from the port: port 8080 gives flespi_8080. A service started on
    // another port therefore works on another table.
    static std::string table() { return "flespi_" + std::to_string(port_); }
    // The exact success body for n stored records, closing newline included. Tests compare it byte
    // for byte, so key order and spacing count too.
    static std::string summary(int n) {
        return R"({"message":"Datos de Flespi recibidos y guardados correctamente","records_processed":)" +
               std::to_string(n) + R"(,"status":"success","table":")" + table() + "\"}\n";
    }
    // Rows stored for idents starting with `prefix`, as (ident, json_data).
    static std::vector<std::pair<std::string, std::string>> rows(const std::string& prefix) {
        std::vector<std::pair<std::string, std::string>> out;
        // The prefix goes into LIKE as it stands, so a '%' or '_' in it would act as a wildcard.
        // Ordering by id returns rows in the order their ids were given, which lets callers
        // compare order as well as content.
        for (auto& r : client_->query("SELECT ident, json_data FROM " + table() + " WHERE ident LIKE '" + prefix +
                                      "%' ORDER BY id"))
            out.emplace_back(*r[0], *r[1]);
        return out;
    }
    // Counts over everything the shared service has logged since it started, earlier tests
    // included. Take a count before the request and compare the difference.
    static size_t errCount(const std::string& text) { return countOccurrences(service_->err(), text); }

    static inline DbEnv db_;
    static inline int port_ = 0;
    static inline std::unique_ptr<ServiceProcess> service_;
    static inline std::unique_ptr<DbClient> client_;
};

TEST_F(HttpIntake, SuccessReplyBytesAndRows) {
    auto r = httpExchange(port_, postRequest("/", R"([{"ident":"ok-A1","v":1},{"ident":"ok-A2","v":2}])"));
    ASSERT_TRUE(r);
    std::string body = summary(2);
    // Just the date may vary. The pattern fixes the status line, the order of the headers and the
    // absence of others, and takes the Content-Length from the expected body, newline included.
    std::regex expected(
        "HTTP/1\\.1 200 OK\r\nContent-Type: application/json\r\nDate: [A-Z][a-z]{2}, \\d{2} "
        "[A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    // Cuts the expected body's length off the end of the raw reply, so that regex_match, which
    // must match its whole input, sees the head alone.
    EXPECT_TRUE(std::regex_match(r->raw.substr(0, r->raw.size() - body.size()), expected)) << r->raw;
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(rows("ok-"), (std::vector<std::pair<std::string, std::string>>{{"ok-A1", R"({"ident":"ok-A1","v":1})"},
                                                                             {"ok-A2", R"({"ident":"ok-A2","v":2})"}}));
    // The request sets neither column, so a stored 0 and a non-null time come from the insert or
    // the table's defaults.
    auto fresh =
        client_->query("SELECT proceso_parseado, created_at IS NOT NULL FROM " + table() + " WHERE ident='ok-A1'");
    EXPECT_EQ(fresh[0], (Row{"0", "1"}));
}

TEST_F(HttpIntake, AnyMethodAndCleanPathReachTheReceiver) {
    struct Case {
        const char* method;
        const char* target;
    };
    // The last two targets look unclean but are not: the "/../" in "/q?x=1&y=/../" sits in the
    // query, and the absolute URL has the plain path "/abs". BREW shows that an unknown method is
    // taken as well.
    const Case cases[] = {{"POST", "/tarvelo"}, {"PUT", "/x/y"},          {"DELETE", "/"},
                          {"PATCH", "/a/"},     {"GET", "/q?x=1&y=/../"}, {"BREW", "http://example.com/abs"}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Gives "any-0" to "any-5". The number must stay at one digit, because rows() matches by
        // prefix and "any-1" would also find "any-10".
        std::string ident = "any-" + std::to_string(i++);
        auto r = httpExchange(port_, postRequest(c.target, R"({"ident":")" + ident + R"("})", c.method));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, summary(1));
        EXPECT_EQ(rows(ident).size(), 1u);
    }
}

TEST_F(HttpIntake, UncleanPathsAreRedirectedAndStoreNothing) {
    struct Case {
        const char* target;
        const char* location;
    };
    // Cleaning touches the path alone: "/./x?k=v" keeps its query, and "/a//b/" loses the double
    // slash but keeps the trailing one.
    const Case cases[] = {{"//x", "/x"}, {"/a/../b", "/b"}, {"/./x?k=v", "/x?k=v"}, {"/a//b/", "/a/b/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The body is a valid record, so the empty table checked after the loop shows that the
        // redirect itself kept it out.
        auto r = httpExchange(port_, postRequest(c.target, R"({"ident":"redirect-1"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 301);
        EXPECT_EQ(r->header("Location"), c.location);
    }
    EXPECT_TRUE(rows("redirect-").empty());
}

TEST_F(HttpIntake, AsteriskAndConnectTargets) {
    auto options = httpExchange(port_, "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->body, "");

    // The asterisk target belongs to OPTIONS in HTTP, so the same target with GET is a bad
    // request, and the reply announces that the connection closes.
    auto get = httpExchange(port_, "GET * HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 400);
    EXPECT_EQ(get->header("Connection"), "close");

    auto connect = httpExchange(port_, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->status, 404);
    EXPECT_EQ(connect->body, "404 page not found\n");
}

TEST_F(HttpIntake, ErrorRepliesForUndecodableBodies) {
    struct Case {
        const char* name;
        std::string request;
        const char* logged;
    };
    // An empty body counts as undecodable, unlike the empty list "[]", which gets 200. The second
    // log text stops after "json: ", so the rest of that message is left open.
    const Case cases[] = {
        {"GET without body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "Error parseando JSON: unexpected end of JSON input\n"},
        {"list with a number", postRequest("/", R"([{"ident":"bad-1"},5])"), "Error parseando JSON: json: "},
        {"trailing garbage", postRequest("/", R"({"ident":"bad-2"}x)"),
         "Error parseando JSON: invalid character 'x' after top-level value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = errCount(c.logged);
        auto r = httpExchange(port_, c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r->body, "Error al parsear JSON\n");
        // The log reaches the test by another way than the reply, so this allows it two seconds to
        // arrive before the lines are counted.
        EXPECT_TRUE(service_->waitForErr(c.logged, 2s));
        EXPECT_EQ(errCount(c.logged), before + 1);
    }
    // "bad-1" is a good record beside a bad list element. One element of the wrong type refuses
    // the whole body, so it must not be stored either.
    EXPECT_TRUE(rows("bad-").empty());
}

TEST_F(HttpIntake, RecordLevelRules) {
    struct Case {
        const char* name;
        const char* body;
        int processed;
        const char* logged;  // a log line the request must add, or ""
        std::vector<std::pair<std::string, std::string>> stored;
    };
    const Case cases[] = {
        {"empty list", "[]", 0, "", {}},
        {"null", "null", 0, "", {}},
        {"no ident", R"([{"v":"rule-none"}])", 0, "No se encontró el campo 'ident' en el JSON\n", {}},
        {"empty ident skipped",
         R"([{"ident":""},{"ident":"rule-B"}])",
         1,
         "Campo 'ident' vacío\n",
         {{"rule-B", R"({"ident":"rule-B"})"}}},
        {"number ident",
         R"([{"ident":352093081234567,"tag":"rule-n"}])",
         1,
         "",
         {{"3.52093081234567e+14", R"({"ident":352093081234567,"tag":"rule-n"})"}}},
        {"escapes and key order",
         R"({"z":"<&>","ident":"rule-esc","a":[1.50,-0,1e21]})",
         1,
         "",
         {{"rule-esc", R"({"a":[1.5,-0,1e+21],"ident":"rule-esc","z":"\u003c\u0026\u003e"})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty expected text means no log check for this case, so there is nothing to count.
        size_t before = *c.logged ? errCount(c.logged) : 0;
        auto r = httpExchange(port_, postRequest("/", c.body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, summary(c.processed));
        if (*c.logged) {
            EXPECT_EQ(errCount(c.logged), before + 1);
        }
        for (auto& [ident, json] : c.stored) {
            auto got = client_->query("SELECT json_data FROM " + table() + " WHERE ident='" + ident + "'");
            ASSERT_EQ(got.size(), 1u) << ident;
            EXPECT_EQ(*got[0][0], json);
        }
    }
    // A null ident is present and not empty, so the record is stored under the text "<nil>". That
    // has no prefix of this test's own, so the row is found by its tag in the JSON.
    auto nil = httpExchange(port_, postRequest("/", R"([{"ident":null,"tag":"rule-nil"}])"));
    ASSERT_TRUE(nil);
    EXPECT_EQ(nil->body, summary(1));
    EXPECT_EQ(client_->scalar("SELECT ident FROM " + table() + " WHERE json_data LIKE '%rule-nil%'"), "<nil>");
}

TEST_F(HttpIntake, KeepAliveHttp10AndChunked) {
    {
        // Both requests use this one connection. The second is sent after the first reply has been
        // read, so its answer shows that the connection stayed open.
        RawConnection c(port_);
        ASSERT_TRUE(c.send(postRequest("/", R"({"ident":"ka-1"})")));
        auto first = c.readResponse();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, summary(1));
        ASSERT_TRUE(c.send(postRequest("/", R"({"ident":"ka-2"})")));
        auto second = c.readResponse();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, summary(1));
    }
    {
        RawConnection c(port_);
        std::string body = R"({"ident":"ka-10"})";
        ASSERT_TRUE(c.send("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, summary(1));
        EXPECT_TRUE(c.waitClosed(2s)) << "HTTP/1.0 without keep-alive closes";
    }
    {
        // Chunk sizes are hexadecimal: "6" covers the six bytes of [{"ide and "10" the sixteen
        // that follow. The cut falls inside the key "ident", so the record decodes only if the
        // chunks are joined first.
        RawConnection c(port_);
        ASSERT_TRUE(
            c.send("POST /tarvelo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "6\r\n[{\"ide\r\n"
                   "10\r\nnt\":\"ka-chunk\"}]\r\n"
                   "0\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, summary(1));
    }
    // One row for each request above: ka-1, ka-2, ka-10 and ka-chunk.
    EXPECT_EQ(rows("ka-").size(), 4u);
}

TEST_F(HttpIntake, ShortBodyThenCloseIsAReadError) {
    size_t before = errCount("Error leyendo el cuerpo de Flespi: ");
    {
        RawConnection c(port_);
        // Announces 100 bytes but sends 50: 26 of JSON text and 24 of padding.
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" +
                           std::string(R"({"ident":"short-1","pad":")") + std::string(24, 'x')));
        // Ends the sending side while reading stays possible, so the server sees the stream finish
        // halfway through the body.
        c.shutdownWrite();
        c.waitClosed(5s);
    }
    // Polls the count for up to 200 x 10 ms, about 2 s. Waiting for the text alone would not do,
    // because the oversized-body test logs the same prefix into the same log.
    for (int i = 0; i < 200 && errCount("Error leyendo el cuerpo de Flespi: ") == before; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(errCount("Error leyendo el cuerpo de Flespi: "), before + 1);
    EXPECT_TRUE(rows("short-").empty());
}

// The service's header limit is 1 MiB plus 4 KiB of slack, counted over
// the whole block: at the limit the record is stored, one byte more is 431.
TEST_F(HttpIntake, HeaderBlockLimitBoundary) {
    const std::size_t limit = 1048576 + 4096;
    const std::string body = R"({"ident":"hdr-limit"})";
    const std::string head =
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Big: ";
    // Pads X-Big until the whole block is exactly `size` bytes; the 4 taken off are the closing
    // "\r\n\r\n". The size must be at least head.size() + 4, or the unsigned subtraction wraps
    // round.
    auto block = [&](std::size_t size) { return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n"; };
    {
        RawConnection c(port_);
        // The result of send is ignored, since the server may answer and close before it has taken
        // all the bytes.
        c.send(block(limit + 1) + body);
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->raw,
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n431 Request Header Fields Too Large");
        EXPECT_TRUE(c.waitClosed(2s));
    }
    // Must come before the next request, which stores the same ident.
    EXPECT_TRUE(rows("hdr-limit").empty());
    auto r = httpExchange(port_, block(limit) + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, summary(1));
    EXPECT_EQ(rows("hdr-limit").size(), 1u);
}

TEST_F(HttpIntake, OversizedBodyGets413AndIsNotStored) {
    RawConnection c(port_);
    // 64 MiB. Content-Length announces one byte more.
    const size_t limit = 67108864;
    std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n";
    std::string body = R"({"ident":"huge-1","pad":")" + std::string(limit, 'x') + "\"}";
    // The text built above is 26 bytes longer than announced, so this cuts it to limit + 1. That
    // also cuts off the closing quote and brace, yet the expected reply is 413 and not the 400 of
    // a JSON error: size is judged first.
    body.resize(limit + 1);
    c.send(head + body);  // the server may stop reading and close early
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "Error al leer la petición\n");
    EXPECT_TRUE(service_->waitForErr("Error leyendo el cuerpo de Flespi: ", 2s));
    EXPECT_TRUE(rows("huge-").empty());
}

TEST_F(HttpIntake, OverlongIdentIsRefusedButKeeps200) {
    // 305 characters, over the 255 that the ident column takes.
    std::string longIdent = "long-" + std::string(300, 'x');
    auto r = httpExchange(port_, postRequest("/", R"([{"ident":")" + longIdent + R"("},{"ident":"long-ok"}])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, summary(1));
    EXPECT_TRUE(service_->waitForErr(
        "Error insertando datos: error al insertar datos en " + table() + ": Error 1406 (22001)", 2s))
        << service_->err();
    // Both idents begin with "long-", so a shortened copy of the long one would make this 2.
    EXPECT_EQ(rows("long-").size(), 1u);
}

// A batch keeps the rows the server takes when some are refused for their
// data: 200, one log line per refused row, the rest stored once in order.
TEST_F(HttpIntake, RefusedRowsInABatchAreSkippedAndTheRestStored) {
    // Forty nested arrays, inside the record's own object.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // 17 << 20 is 17825792 bytes, 17 MiB, for a single value.
    const std::string overPacket = std::string(17 << 20, 'p');
    const std::string prefix = "Error insertando datos: error al insertar datos en " + table() + ": ";
    struct Case {
        std::string name, body;
        int processed;
        std::vector<std::string> stored;
        std::string errorLine;
    };
    // In each case the bad record stands between two good ones, so a batch that stopped at the
    // first refusal would lose the "-b" row. The three errors come from the column length, a table
    // constraint and the packet size.
    const Case cases[] = {
        {"ident over 255 characters",
         R"([{"ident":"mid1-a"},{"ident":"mid1-)" + std::string(300, 'x') + R"("},{"ident":"mid1-b"}])",
         2,
         {"mid1-a", "mid1-b"},
         prefix + "Error 1406 (22001)"},
        {"JSON nested deeper than the server's check takes",
         R"([{"ident":"mid2-a"},{"ident":"mid2-deep","d":)" + deep + R"(},{"ident":"mid2-b"}])",
         2,
         {"mid2-a", "mid2-b"},
         prefix + "Error 4025 (23000)"},
        {"record over the server's packet limit",
         R"([{"ident":"mid3-a"},{"ident":"mid3-big","p":")" + overPacket + R"("},{"ident":"mid3-b"}])",
         2,
         {"mid3-a", "mid3-b"},
         prefix + "Error 1153 (08S01)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns "mid1-a" into "mid1-". The refused record shares that prefix, so it would show up
        // in the comparison if it had been stored.
        std::string ident = c.stored.front().substr(0, 5);
        auto r = httpExchange(port_, postRequest("/", c.body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, summary(c.processed));
        EXPECT_TRUE(service_->waitForErr(c.errorLine, 10s)) << service_->err();
        std::vector<std::string> stored;
        for (auto& row : rows(ident)) stored.push_back(row.first);
        EXPECT_EQ(stored, c.stored);
    }
}

// The batch's connection is killed while a chunk is in flight: nothing of the
// batch stays, 503, and the sender's resend stores every record once.
TEST_F(HttpIntake, KilledBatchLeavesNothingAndItsResendStoresOnce) {
    if (db_.rootSocket.empty()) GTEST_SKIP() << "no root access to the sandbox";
    DbClient admin(db_, true);
    const std::string ctl = db_.name + "." + table() + "_ctl";
    admin.exec("CREATE TABLE IF NOT EXISTS " + ctl + " (armed INT) ENGINE=Aria");
    admin.exec("DELETE FROM " + ctl);
    admin.exec("INSERT INTO " + ctl + " VALUES (1)");
    // The trigger sleeps 5 s on the one marked row while the control table says 1. That holds the
    // batch open long enough to find its session and kill it.
    admin.exec("CREATE TRIGGER " + db_.name + "." + table() + "_slow BEFORE INSERT ON " + db_.name + "." + table() +
               " FOR EACH ROW BEGIN IF NEW.ident = 'kill-slow' AND (SELECT armed FROM " + ctl +
               ") = 1 THEN DO SLEEP(5); END IF; END");
    std::string body = "[";
    std::vector<std::string> idents;
    // The marked row is number 1200 of 1500, so many rows have gone before it when the connection
    // dies. They are what a partial commit would leave behind.
    for (int i = 0; i < 1500; ++i) {
        idents.push_back(i == 1200 ? "kill-slow" : "kill-" + std::to_string(i));
        body += (i ? "," : "") + std::string(R"({"ident":")") + idents.back() + R"(","v":)" + std::to_string(i) + "}";
    }
    body += "]";
    // The request blocks until the batch ends, so it runs on another thread while this one looks
    // for the session. The lambda refers to `body`, which must stay unchanged until pending.get().
    auto pending = std::async(std::launch::async, [&] { return httpExchange(port_, postRequest("/", body)); });
    std::string id;
    // Looks for up to 500 x 10 ms, about 5 s, for another session that is executing a prepared
    // statement and sleeping in the trigger.
    for (int i = 0; i < 500 && id.empty(); ++i) {
        id = admin.scalar(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Execute' AND "
            "STATE = 'User sleep' AND ID <> CONNECTION_ID()");
        if (id.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(id.empty()) << "the batch never reached the marked row";
    admin.exec("KILL CONNECTION " + id);
    auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"message":"Error al guardar los datos en la base de datos","records_processed":0,)"
                       R"("status":"error","table":")" +
                           table() + "\"}\n");
    EXPECT_TRUE(rows("kill-").empty());

    // Disarms the trigger without dropping it, so the same body now passes the marked row without
    // the pause.
    admin.exec("UPDATE " + ctl + " SET armed = 0");
    r = httpExchange(port_, postRequest("/", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, summary(1500));
    std::vector<std::string> stored;
    for (auto& row : rows("kill-")) stored.push_back(row.first);
    // Compares order too: rows() sorts by id, so the ids must follow the order of the records in
    // the body.
    EXPECT_EQ(stored, idents);
    admin.exec("DROP TRIGGER " + db_.name + "." + table() + "_slow");
    admin.exec("DROP TABLE " + ctl);
}

// A lone record meets a table locked for longer than the batch deadline:
// 503 at the deadline, and once the lock is released nothing of it is
// stored, so the sender's resend stores it once.
TEST_F(HttpIntake, LoneRecordOnALockedTableGets503AndLeavesNothingAfterTheUnlock) {
    if (db_.rootSocket.empty()) GTEST_SKIP() << "no root access to the sandbox";
    DbClient admin(db_, true);
    admin.exec("LOCK TABLES " + db_.name + "." + table() + " WRITE");
    const std::string request = postRequest("/", R"({"ident":"locked-1"})");
    RawConnection c(port_);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(request));
    // The 20 s limit is longer than the deadline under test, so a late reply shows up as a failed
    // time check and not as a missing reply.
    auto r = c.readResponse(20s);
    const auto took = std::chrono::steady_clock::now() - sent;
    // Released before the reply is checked, so a failed check does not return with the table still
    // locked. The time is taken first, so the unlock does not count in it.
    admin.exec("UNLOCK TABLES");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 11500ms);
    // Whatever the abandoned session still had to run has run once no
    // session of the table is left.
    for (int i = 0; i < 100; ++i) {
        // This query contains the table name itself, so its own session has to be left out or the
        // count would not reach 0. The wait lasts about 5 s at most.
        if (admin.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + table() +
                         "%' AND ID <> CONNECTION_ID()") == "0")
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(rows("locked-").empty()) << "the abandoned insert committed after the unlock";
    r = httpExchange(port_, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(rows("locked-").size(), 1u);
}

// Concurrent one-record requests share transactions; one of them is
// refused by a trigger's SIGNAL. It alone gets 503; every other request gets
// 200 with its own count, and each record is stored exactly once.
TEST_F(HttpIntake, ConcurrentRequestsSurviveAPoisonedNeighbour) {
    if (db_.rootSocket.empty()) GTEST_SKIP() << "no root access to the sandbox";
    DbClient admin(db_, true);
    const std::string qualified = db_.name + "." + table();
    // Every insert passes this trigger: 'grp-poison' is refused with an SQL error, and idents
    // starting with 'grp-slow' wait half a second.
    admin.exec("CREATE TRIGGER " + qualified + "_guard BEFORE INSERT ON " + qualified +
               " FOR EACH ROW BEGIN IF NEW.ident = 'grp-poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
               "'poisoned'; END IF; IF NEW.ident LIKE 'grp-slow%' THEN DO SLEEP(0.5); END IF; END");
    // Two slow requests hold the store, so that the others arrive while it
    // is busy and go together.
    std::vector<std::future<std::optional<RawResponse>>> slow;
    for (int i = 0; i < 2; ++i)
        slow.push_back(std::async(std::launch::async, [i] {
            return httpExchange(port_, postRequest("/", R"({"ident":"grp-slow)" + std::to_string(i) + R"("})"));
        }));
    // Waits up to about 2 s until both slow inserts are seen sleeping in the trigger, so that the
    // sixteen requests below start while the store is held.
    for (int i = 0; i < 200; ++i) {
        if (admin.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep'") == "2")
            break;
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> idents;
    // Sixteen idents, with number 7 replaced by the poisoned one. replies[i] belongs to idents[i],
    // which is how the loop below knows which reply must be 503.
    for (int i = 0; i < 16; ++i) idents.push_back(i == 7 ? "grp-poison" : "grp-" + std::to_string(i));
    std::vector<std::future<std::optional<RawResponse>>> replies;
    for (const auto& ident : idents)
        replies.push_back(std::async(std::launch::async, [ident] {
            return httpExchange(port_, postRequest("/", R"([{"ident":")" + ident + R"("}])"));
        }));
    for (std::size_t i = 0; i < idents.size(); ++i) {
        SCOPED_TRACE(idents[i]);
        auto r = replies[i].get();
        ASSERT_TRUE(r);
        if (idents[i] == "grp-poison") {
            EXPECT_EQ(r->status, 503);
        } else {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, summary(1));
        }
    }
    for (auto& f : slow) {
        auto r = f.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    std::vector<std::string> stored;
    for (auto& row : rows("grp-")) stored.push_back(row.first);
    // Concurrent requests have no fixed order, so both lists are sorted as text ("grp-10" before
    // "grp-2"). Equal lists then mean 17 rows, the two slow ones and fifteen others, without a
    // duplicate.
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected{"grp-slow0", "grp-slow1"};
    for (const auto& i : idents)
        if (i != "grp-poison") expected.push_back(i);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected) << "each record once, the poisoned one never";
    EXPECT_TRUE(service_->waitForErr(
        "Error insertando datos: error al insertar datos en " + table() + ": Error 1644 (45000): poisoned\n", 2s))
        << service_->err();
    admin.exec("DROP TRIGGER " + qualified + "_guard");
}

// HTTP/1.0 knows no chunked framing: such a request is refused and closed
// before its body is read, so nothing of it is stored, however it goes on.
// A large body is decoded off the io threads: while one takes a second or
// more, new connections, dealt out to every io thread in turn, are accepted
// and answered at once.
TEST_F(HttpIntake, ALargeBodyBeingDecodedHoldsUpNoOtherConnection) {
    using Clock = std::chrono::steady_clock;
    // "ident" is a value here and not a key, so the record decodes in full but is not stored, and
    // the reply counts 0. With 8,000,001 zeros the text is about 16 MB, well under the body limit.
    std::string body = R"({"sin":"ident","a":[)";
    for (int i = 0; i < 8'000'000; ++i) body += "0,";
    body += "0]}";
    // Its decode takes seconds, and many more under a sanitizer.
    auto heavy = std::async(std::launch::async, [&body]() -> std::optional<RawResponse> {
        RawConnection c(port_);
        if (!c.send(postRequest("/", body))) return std::nullopt;
        return c.readResponse(120s);
    });
    // The braces set the duration to zero; without them its value would be indeterminate and the
    // std::max below meaningless.
    Clock::duration slowest{};
    int probes = 0;
    // Asks with a zero timeout whether the large request has finished, so the probes go on for as
    // long as it runs. std::launch::async matters: a deferred task would never report ready here.
    while (heavy.wait_for(0s) != std::future_status::ready) {
        const auto sent = Clock::now();
        // Each probe opens a new connection, and its empty list leaves no record to store, so its
        // time does not include an insert.
        auto r = httpExchange(port_, postRequest("/", "[]"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // Keeps the worst time and not an average, because a single held-up connection is what the
        // test looks for.
        slowest = std::max(slowest, Clock::now() - sent);
        ++probes;
    }
    auto reply = heavy.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, summary(0));
    EXPECT_LT(slowest, 500ms) << probes << " probes";
}

TEST_F(HttpIntake, Http10WithTransferEncodingIsRefused) {
    const std::string chunk = R"([{"ident":"te10-1"}])";
    char size[8];
    // Writes the chunk length in hexadecimal: 20 bytes give "14". The framing is thus correct, and
    // the refusal can come from the protocol version alone.
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    RawConnection c(port_);
    ASSERT_TRUE(c.send("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" +
                       std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n"));
    auto r = c.readResponse(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request");
    // The request asked for keep-alive, but the connection must close all the same: the chunked
    // body behind the head must not be read as a next request.
    EXPECT_TRUE(c.waitClosed(2s));
    EXPECT_TRUE(rows("te10-").empty());
}

// A lost table means rows are lost for a reason a retry can cure: 503, so
// the sender keeps its batch. Runs its own service since it drops the table.
TEST(HttpIntakeFailures, DroppedTableAnswers503) {
    DbEnv db = DbEnv::fromEnvironment();
    if (!db.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
    int port = freePort();
    ServiceProcess svc(serviceEnv(db, std::to_string(port)));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    std::string table = "flespi_" + std::to_string(port);
    // Dropped once the service is already serving, so the loss meets a running process and not its
    // start.
    DbClient(db).exec("DROP TABLE " + table);

    auto r = httpExchange(port, postRequest("/", R"([{"ident":"gone-1"},{"ident":"gone-2"}])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, R"({"message":"Error al guardar los datos en la base de datos","records_processed":0,)"
                       R"("status":"error","table":")" +
                           table + "\"}\n");
    std::string line = "Error insertando datos: error al insertar datos en " + table + ": Error 1146 (42S02): Table '" +
                       db.name + "." + table + "' doesn't exist\n";
    EXPECT_TRUE(svc.waitForErr(line, 2s)) << svc.err();
    // The line names the table and not the record, so both records log the same text and two
    // copies mean two attempts.
    EXPECT_EQ(countOccurrences(svc.err(), line), 2u) << "every record is still attempted";
}

// Slow: the 15 s read limit on a connection that never sends a byte.
TEST(HttpIntakeSlow, SilentClientIsClosedAfterReadTimeout) {
    DbEnv db = DbEnv::fromEnvironment();
    if (!db.available()) GTEST_SKIP() << "TEST_DB_HOST not set: no sandbox database";
    int port = freePort();
    ServiceProcess svc(serviceEnv(db, std::to_string(port)));
    ASSERT_TRUE(svc.waitServing(port)) << svc.err();
    RawConnection c(port);
    // Taken after the connection was made, so the measured time can fall slightly short of 15 s;
    // the lower bound below leaves half a second for that.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.waitClosed(40s));
    auto took = std::chrono::steady_clock::now() - start;
    // Load can only delay the close: the lower bound is tight, the upper one
    // only tells the read timeout from the 60 s idle timeout.
    EXPECT_GE(took, 14500ms);
    EXPECT_LT(took, 35s);
    EXPECT_EQ(c.pending, "") << "closed without a reply";
}

}  // namespace
