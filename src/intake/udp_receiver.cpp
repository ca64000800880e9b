// The receive loop does as little as possible per datagram (receive, copy
// exactly the received bytes, post its handling) so the socket is read again
// at once; printing and decoding happen in the datagram's handler, storing
// in the store queue. Under a flood the bytes of datagrams not yet finished
// with are bounded, and what does not fit is dropped rather than queued, so
// memory stays bounded whatever the rate, also while the database is away.
#include "intake/udp_receiver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "intake/payload.hpp"
#include "json/writer.hpp"
#include "net/udp_backlog.hpp"
#include "net/supervised_task.hpp"
#include "net/udp_socket.hpp"

namespace intake {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The largest UDP payload fits whole.
constexpr std::size_t bufferBytes = 65536;
// Asked of the kernel so bursts wait there while the loop is busy.
constexpr int socketReceiveBufferBytes = common::limits::udpSocketReceiveBufferBytes;
// Datagrams admitted and not yet finished with (to be handled, waiting to
// be stored, in flight) may hold at most this much.
constexpr std::size_t backlogLimitBytes = common::limits::udpBacklogBytes;
// What a waiting datagram costs beyond its record texts: its queue entry,
// list node and vectors, plus allocator slack; and per record, its entry,
// outcome slot and the text's own allocation. Measured with the database
// away: 36,500 waiting one-record datagrams of 550 bytes took 27.5 MiB of
// resident memory (about 790 bytes each), which these figures price at 1,254.
constexpr std::size_t datagramOverheadBytes = 512;
constexpr std::size_t recordOverheadBytes = 192;
// Datagrams taken in a row before the loop lets other work on its thread
// run (with a single thread nothing else would run during a flood).
constexpr int receiveBatch = 64;

// One datagram's handling, posted by the receive loop. co_spawn or dispatch
// from the thread running the io_context would run it at once; posted as a
// continuation, it waits in the thread's own queue until the loop suspends
// (socket empty or batch done) instead of waking another thread for every
// datagram.
struct HandleDatagram {
    std::string data;
    udp::endpoint addr;
    UdpStoreQueue* queue;
    DatagramTicket ticket;
    void operator()() { processUDPPacket(std::move(data), addr, *queue, std::move(ticket)); }
};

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
    // The magnitude, allowing one more for the most negative value.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    const common::DecimalDigits digits = common::decimalDigitsAt(text, limit);
    if (digits.length == 0 || digits.tooLarge) return 0;
    const std::uint64_t magnitude = digits.value;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

UdpReceiver::UdpReceiver(asio::io_context& io, std::string port, storage::BatchStore& store,
                         UdpStoreQueue::Options options)
    : executor_(io.get_executor()),
      port_(std::move(port)),
      backlog_(executor_, backlogLimitBytes, std::chrono::seconds(1),
               [](std::uint64_t dropped) {
                   common::logLine("Datagramas UDP descartados por sobrecarga: " + std::to_string(dropped));
               }),
      queue_(executor_, store, options),
      drained_(executor_) {}

void UdpReceiver::start() { net::spawnSupervised(executor_, listen(), "servidor UDP"); }

void UdpReceiver::restrictSources(std::shared_ptr<const net::SourceAllowList> allowed, common::Counter* refused) {
    allowedSources_ = std::move(allowed);
    sourceRefusals_ = refused;
}

bool UdpReceiver::sourceAllowed(const udp::endpoint& sender) {
    if (!allowedSources_ || allowedSources_->allows(sender.address())) return true;
    if (sourceRefusals_) sourceRefusals_->add();
    if (auto held = sourceLog_.admit())
        common::logLine("Datagrama UDP de " + net::endpointText(sender) + " descartado: origen no permitido" +
                        (*held ? " (y " + std::to_string(*held) + " más)" : std::string()));
    return false;
}

void UdpReceiver::stopReceiving() {
    asio::post(executor_, [this] {
        stopped_ = true;
        if (conn_) {
            boost::system::error_code ignored;
            conn_->close(ignored);
        }
    });
}

asio::awaitable<std::size_t> UdpReceiver::awaitDrained(std::chrono::steady_clock::time_point deadline) {
    // Runs on the receiver's own thread, whatever the caller's executor.
    co_return co_await asio::co_spawn(executor_, drainHere(deadline), asio::use_awaitable);
}

asio::awaitable<std::size_t> UdpReceiver::drainHere(std::chrono::steady_clock::time_point deadline) {
    while (admitted_ != 0 && std::chrono::steady_clock::now() < deadline) {
        drained_.expires_at(deadline);
        boost::system::error_code ec;
        co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The sender cannot send them again: what this process will not store
    // is kept where it can be replayed.
    if (admitted_ != 0) {
        const std::size_t setAside = queue_.setAside("datagrama UDP sin guardar al vencer el plazo del apagado");
        if (setAside != 0)
            common::logLine("Apagado: " + std::to_string(setAside) +
                            " datagramas UDP sin guardar escritos en el archivo de rechazos");
    }
    co_return admitted_;
}

std::uint16_t UdpReceiver::localPort() const {
    boost::system::error_code ec;
    if (!conn_ || !conn_->is_open()) return 0;
    auto endpoint = conn_->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void UdpReceiver::reprice(std::size_t from, std::size_t to) {
    if (to > from) backlog_.charge(to - from);
    if (to < from) backlog_.release(from - to);
}

void UdpReceiver::release(std::size_t bytes) {
    backlog_.release(bytes);
    if (--admitted_ == 0) drained_.cancel();
}

asio::awaitable<void> UdpReceiver::listen() {
    auto conn = net::bindUdp(executor_, parsePort(port_), socketReceiveBufferBytes);
    if (!conn) common::fatal("Error al iniciar servidor UDP:" + conn.error().message);
    common::console("Servidor UDP iniciado en puerto " + port_ + "\n");
    conn_.emplace(std::move(*conn));
    if (stopped_) conn_->close();
    co_await receiveLoop();
}

asio::awaitable<void> UdpReceiver::receiveLoop() {
    const auto continuation = asio::prefer(executor_, asio::execution::relationship.continuation);
    std::vector<char> buffer(bufferBytes);
    int batch = 0;
    while (!stopped_) {
        udp::endpoint remoteAddr;
        boost::system::error_code ec;
        // Non-blocking: take what the kernel already holds without a round
        // trip through the reactor; wait for readiness only when it is empty.
        std::size_t n = conn_->receive_from(asio::buffer(buffer), remoteAddr, 0, ec);
        if (ec == asio::error::would_block) {
            batch = 0;
            co_await conn_->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) continue;
        }
        if (stopped_) break;
        if (ec) {
            common::logLine("Error leyendo UDP: " + ec.message());
            // A lasting failure repeats at once, but lets other tasks run.
            co_await asio::post(executor_, asio::use_awaitable);
            continue;
        }

        if (!sourceAllowed(remoteAddr)) {
            if (++batch == receiveBatch) {
                batch = 0;
                co_await asio::post(executor_, asio::use_awaitable);
            }
            continue;
        }

        const std::size_t cost = receivedCost(n);
        common::ServiceMetrics* metrics = queue_.observers().metrics;
        if (metrics) {
            metrics->udpDatagramsReceived.add();
            metrics->receivedBytes.udp.add(n);
        }
        bool admitted = backlog_.tryAdmit(cost);
        if (admitted) {
            ++admitted_;
            DatagramTicket ticket(this, cost);
            try {
                asio::post(continuation,
                           HandleDatagram{std::string(buffer.data(), n), remoteAddr, &queue_, std::move(ticket)});
            } catch (const std::exception&) {
                // Out of memory for the copy: the datagram is lost, counted
                // as dropped like one the bound refused, and the ticket, if
                // not yet moved, gives its share back.
                admitted = false;
                backlog_.noteDropped();
            }
        }
        if (!admitted && metrics) metrics->udpDatagramsDropped.add();
        if (++batch == receiveBatch) {
            batch = 0;
            co_await asio::post(executor_, asio::use_awaitable);
        }
    }
}

std::size_t receivedCost(std::size_t datagramBytes) { return datagramBytes + datagramOverheadBytes; }

std::size_t decodedCost(const DecodedDatagram& datagram) {
    std::size_t bytes = datagramOverheadBytes;
    for (const auto& record : datagram.records) {
        bytes += record.ident.size() + record.json.size() + recordOverheadBytes;
    }
    for (const auto& note : datagram.notes) bytes += note.logLine.size() + recordOverheadBytes;
    return bytes;
}

namespace {

// The datagram as the dump shows it: as received, except the control bytes
// that no JSON text holds (all but tab, line feed and carriage return, and
// DEL), written as \xHH so that a datagram cannot drive the terminal or
// log viewer that shows the console.
void appendShown(std::string& out, std::string_view data) {
    auto control = [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
    };
    if (std::none_of(data.begin(), data.end(), control)) {
        out.append(data);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : data) {
        if (!control(ch)) {
            out.push_back(ch);
            continue;
        }
        const auto c = static_cast<unsigned char>(ch);
        out.append("\\x").push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
}

}  // namespace

void processUDPPacket(std::string data, const udp::endpoint& addr, UdpStoreQueue& queue, DatagramTicket ticket) {
    try {
        {
            // The dump in one write: its lines stay together among other
            // threads' lines, and a datagram costs one system call for it.
            std::string dump;
            dump.reserve(data.size() + 160);
            dump.append("========= RECEPTOR UDP =========\nOrigen: ")
                .append(net::endpointText(addr))
                .append("\nTamaño: ")
                .append(std::to_string(data.size()))
                .append(" bytes\nDatos: ");
            appendShown(dump, data);
            dump.append("\n================================\n");
            common::console(dump);
        }

        // Every record's texts are made before the datagram waits for the
        // database, so that while it waits it holds only those texts, not
        // the datagram and its decoded form.
        DecodedDatagram datagram;
        {
            const IntakeObservers& obs = queue.observers();
            auto dataArray = decodePayload(data);
            if (!dataArray) {
                // Written before the log line that names it.
                if (obs.deadLetters)
                    obs.deadLetters->append(
                        {{"udp", net::endpointText(addr), dataArray.error().message, std::nullopt, data}});
                common::logLine("Error parseando JSON UDP: " + dataArray.error().message);
                return;
            }
            datagram = prepareRecords(*dataArray, udpIntake, obs.metrics);
        }
        data = std::string();
        ticket.reprice(decodedCost(datagram));
        if (datagram.records.empty()) {
            common::ConsoleBatch out;
            recordOutcome(udpIntake, datagram, {}, {}, {}, {}, {}, out);
            return;
        }
        queue.push(addr, std::move(datagram), std::move(ticket));
    } catch (const std::exception& e) {
        common::logLine(std::string("panic en processUDPPacket: ") + e.what());
    } catch (...) {
        common::logLine("panic en processUDPPacket: unknown failure");
    }
}

}  // namespace intake
