// The receive loop does as little as possible per datagram (receive, copy
// exactly the received bytes, spawn a task) so the socket is read again at
// once; printing, decoding and storage happen in the datagram's task. Under
// a flood the bytes waiting in tasks are bounded, and what does not fit is
// dropped rather than queued, so memory stays bounded whatever the rate.
#include "intake/udp_receiver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <vector>

#include "common/limits.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "intake/payload.hpp"
#include "intake/shared_state.hpp"
#include "json/writer.hpp"
#include "net/udp_backlog.hpp"
#include "net/supervised_task.hpp"
#include "net/udp_socket.hpp"
#include "storage/record_table.hpp"

namespace intake {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The largest UDP payload fits whole.
constexpr std::size_t kBufferBytes = 65536;
// Asked of the kernel so bursts wait there while the loop is busy.
constexpr int kSocketReceiveBufferBytes = common::limits::udpSocketReceiveBufferBytes;
// Datagrams received but not yet handled may hold at most this much.
constexpr std::size_t kBacklogLimitBytes = common::limits::udpBacklogBytes;
// What a datagram's task costs beyond its bytes while it waits (coroutine
// frames, the prepared record, the pool's job, allocator slack): a waiting
// task of a 550-byte datagram was measured at about 3.6 KB of resident memory.
constexpr std::size_t kTaskOverheadBytes = 3072;
// Datagrams taken in a row before the loop lets other work on its thread
// run (with a single thread nothing else would run during a flood).
constexpr int kReceiveBatch = 64;

// What one record of a datagram comes to before anything is stored.
struct PreparedRecord {
    enum class Outcome { Ready, NoIdent, NotConverted } outcome;
    std::string ident;
    std::string text;  // the canonical JSON text, or why it could not be made
};

std::vector<PreparedRecord> prepareRecords(const RecordList& dataArray) {
    std::vector<PreparedRecord> records;
    records.reserve(dataArray.size());
    for (const auto& item : dataArray) {
        const json::Value* identValue = findIdent(item);
        if (identValue == nullptr) {
            records.push_back({PreparedRecord::Outcome::NoIdent, {}, {}});
            continue;
        }
        // An empty ident is stored as it is, unlike on the HTTP path.
        PreparedRecord record{PreparedRecord::Outcome::Ready, json::textForm(*identValue), {}};
        if (auto written = json::writeCanonical(item, record.text); !written) {
            record.outcome = PreparedRecord::Outcome::NotConverted;
            record.text = written.error().message;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Releases a datagram's share of the backlog when its task ends.
struct ReleaseOnCompletion {
    net::DatagramBacklog* backlog;
    std::size_t cost;
    void operator()(std::exception_ptr) const { backlog->release(cost); }
};

// Starts a datagram's task. co_spawn called from a thread running the
// io_context runs the new task at once, up to its first wait, so the
// receive loop posts this instead and goes back to the socket. Posted as a
// continuation, it waits in the thread's own queue until the loop suspends
// (socket empty or batch done) instead of waking another thread for every
// datagram; a burst still spreads over the threads from there.
struct StartDatagramTask {
    asio::any_io_executor executor;
    asio::awaitable<void> task;
    ReleaseOnCompletion done;
    void operator()() { asio::co_spawn(executor, std::move(task), done); }
};

asio::awaitable<void> receiveLoop(udp::socket conn) {
    auto executor = co_await asio::this_coro::executor;
    net::DatagramBacklog backlog(executor, kBacklogLimitBytes, std::chrono::seconds(1), [](std::uint64_t dropped) {
        common::logLine("Datagramas UDP descartados por sobrecarga: " + std::to_string(dropped));
    });
    const auto continuation = asio::prefer(executor, asio::execution::relationship.continuation);
    std::vector<char> buffer(kBufferBytes);
    int batch = 0;
    for (;;) {
        udp::endpoint remoteAddr;
        boost::system::error_code ec;
        // Non-blocking: take what the kernel already holds without a round
        // trip through the reactor; wait for readiness only when it is empty.
        std::size_t n = conn.receive_from(asio::buffer(buffer), remoteAddr, 0, ec);
        if (ec == asio::error::would_block) {
            batch = 0;
            co_await conn.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) continue;
        }
        if (ec) {
            common::logLine("Error leyendo UDP: " + ec.message());
            // A lasting failure repeats at once, but lets other tasks run.
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }

        const std::size_t cost = n + kTaskOverheadBytes;
        if (backlog.tryAdmit(cost)) {
            try {
                std::string dataCopy(buffer.data(), n);
                asio::post(continuation, StartDatagramTask{executor,
                                                           processUDPPacket(std::move(dataCopy), remoteAddr),
                                                           ReleaseOnCompletion{&backlog, cost}});
            } catch (const std::exception&) {
                // Out of memory for the copy or the task: the datagram is lost.
                backlog.release(cost);
            }
        }
        if (++batch == kReceiveBatch) {
            batch = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

asio::awaitable<void> listenUDP(std::string port) {
    auto executor = co_await asio::this_coro::executor;
    auto conn = net::bindUdp(executor, parsePort(port), kSocketReceiveBufferBytes);
    if (!conn) common::fatal("Error al iniciar servidor UDP:" + conn.error().message);
    common::console("Servidor UDP iniciado en puerto " + port + "\n");
    co_await receiveLoop(std::move(*conn));
}

}  // namespace

std::int64_t parsePort(std::string_view text) {
    // White space, then one optional sign, then the digits.
    for (;;) {
        if (text.empty()) return 0;
        // A line feed ends the scan, also as the second half of "\r\n".
        if (text.front() == '\n' || text.starts_with("\r\n")) return 0;
        std::size_t len = common::spaceLengthAt(text, 0);
        if (len == 0) break;
        text.remove_prefix(len);
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;

    // The magnitude, allowing one more for the most negative value.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return 0;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

void startUDPServer(boost::asio::io_context& io, std::string port) {
    net::spawnSupervised(io.get_executor(), listenUDP(std::move(port)), "servidor UDP");
}

boost::asio::awaitable<void> processUDPPacket(std::string data, udp::endpoint addr, RecordInserter insert) {
    try {
        if (insert == nullptr) insert = &storage::insertData;

        common::console("========= RECEPTOR UDP =========\n");
        common::console("Origen: " + net::endpointText(addr) + "\n");
        common::console("Tamaño: " + std::to_string(data.size()) + " bytes\n");
        {
            std::string line;
            line.reserve(data.size() + 8);
            line.append("Datos: ").append(data).push_back('\n');
            common::console(line);
        }
        common::console("================================\n");

        // Every record's texts are made before the first insert, so that
        // while the task waits for the database it holds only those texts,
        // not the datagram and its decoded form: under a flood thousands of
        // tasks wait at once. Lines still come out in record order.
        std::vector<PreparedRecord> records;
        {
            auto dataArray = decodePayload(data);
            if (!dataArray) {
                common::logLine("Error parseando JSON UDP: " + dataArray.error().message);
                co_return;
            }
            records = prepareRecords(*dataArray);
        }
        data = std::string();

        for (auto& record : records) {
            switch (record.outcome) {
                case PreparedRecord::Outcome::NoIdent:
                    common::logLine("No se encontró 'ident' en datos UDP");
                    continue;
                case PreparedRecord::Outcome::NotConverted:
                    common::logLine("Error convirtiendo dato UDP a JSON: " + record.text);
                    continue;
                case PreparedRecord::Outcome::Ready:
                    break;
            }
            auto inserted = co_await insert(tableName, std::move(record.ident), std::move(record.text));
            if (!inserted) {
                common::logLine("Error insertando datos UDP: " + inserted.error().message);
                continue;
            }
            common::console("Datos UDP insertados en tabla " + tableName + "\n");
        }
    } catch (const std::exception& e) {
        common::logLine(std::string("panic en processUDPPacket: ") + e.what());
    } catch (...) {
        common::logLine("panic en processUDPPacket: unknown failure");
    }
}

}  // namespace intake
