// The UDP receiver: one datagram socket on the service's port number, a
// receive loop that hands every datagram to a task of its own, and the
// handling of one datagram (console dump, decoding, its records with "ident"
// handed to the store queue). Senders are never answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/metrics.hpp"
#include "intake/udp_store_queue.hpp"
#include "net/log_throttle.hpp"
#include "net/source_allow_list.hpp"
#include "net/udp_backlog.hpp"
#include "storage/record_store.hpp"

namespace intake {

// The port number as a formatted scan with "%d" reads it: leading white
// space (a line feed there fails), an optional sign, at least one decimal
// digit; the rest is ignored. 0 when nothing usable is found or the value
// does not fit in 64 bits. No port range check: the bind does that.
std::int64_t parsePort(std::string_view text);

// The UDP listener and what waits behind it. One object, made by main and
// kept for the process's life: every datagram's work refers to it, never to
// the receive loop's frame. Everything runs on the one io_context given,
// which a single thread runs.
class UdpReceiver : private DatagramAccount {
public:
    UdpReceiver(boost::asio::io_context& io, std::string port, storage::BatchStore& store,
                UdpStoreQueue::Options options = {});
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Starts the listener as a task and returns at once. The task binds the
    // socket (a failure ends the process with a fatal line), prints
    // "Servidor UDP iniciado en puerto <port>" and receives until
    // stopReceiving().
    void start();

    // Before start(): datagrams from sources outside `allowed` are dropped
    // before their dump, counted in `refused` and logged at most once a
    // second.
    void restrictSources(std::shared_ptr<const net::SourceAllowList> allowed, common::Counter* refused);

    // Closes the socket; datagrams already admitted are still stored. Any
    // thread.
    void stopReceiving();

    // Completes once every admitted datagram is finished with (stored,
    // refused or given up) or when `deadline` passes, with the number of
    // datagrams still waiting. Any executor.
    boost::asio::awaitable<std::size_t> awaitDrained(std::chrono::steady_clock::time_point deadline);

    // The bound port, 0 before the bind; on the receiver's thread.
    std::uint16_t localPort() const;

    // Bytes counted against the backlog bound; any thread.
    std::size_t backlogBytes() const { return backlog_.pendingBytes(); }

    // Admitted datagrams not yet finished with; on the receiver's thread.
    std::size_t datagramsWaiting() const { return admitted_; }

private:
    boost::asio::awaitable<void> listen();
    boost::asio::awaitable<void> receiveLoop();
    boost::asio::awaitable<std::size_t> drainHere(std::chrono::steady_clock::time_point deadline);
    bool sourceAllowed(const boost::asio::ip::udp::endpoint& sender);
    void release(std::size_t bytes) override;
    void reprice(std::size_t from, std::size_t to) override;

    boost::asio::any_io_executor executor_;
    std::string port_;
    net::DatagramBacklog backlog_;
    UdpStoreQueue queue_;
    std::optional<boost::asio::ip::udp::socket> conn_;
    std::shared_ptr<const net::SourceAllowList> allowedSources_;
    common::Counter* sourceRefusals_ = nullptr;
    net::LogThrottle sourceLog_;
    bool stopped_ = false;
    std::size_t admitted_ = 0;
    boost::asio::steady_timer drained_;  // cancelled when admitted_ falls to zero
};

// Handles one datagram: dump, decode, then hands the records that have an
// ident to `queue`, whose lines follow once they are stored. Never throws:
// an unexpected failure becomes the log line "panic en processUDPPacket: ..."
// and ends only this datagram's handling. `ticket` is the datagram's share
// of the receiver's memory bound.
void processUDPPacket(std::string data, const boost::asio::ip::udp::endpoint& addr, UdpStoreQueue& queue,
                      DatagramTicket ticket = {});

// What a datagram costs while it waits: before decoding, its bytes; after,
// its records' texts and the bookkeeping around each.
std::size_t receivedCost(std::size_t datagramBytes);
std::size_t decodedCost(const DecodedDatagram& datagram);

}  // namespace intake
