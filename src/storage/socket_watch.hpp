// Registration of a database socket with an io_context, for the
// non-blocking statements (internal to storage).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <optional>

namespace storage {

// A database socket stays registered with the io_context of its last
// non-blocking statement, so that a connection that keeps working there does
// not register and unregister its socket at every statement. Every
// registration must be let go before its io_context is destroyed: a service
// added to each io_context does that on shutdown. One mutex guards every
// move between io_contexts, which is rare next to the statements.
//
// The descriptor must be the caller's own for as long as it is registered,
// never the client library's: the library closes its socket by itself when
// the connection fails, and letting go of that number afterwards would
// unregister whatever socket the number names by then, possibly another
// connection's, whose statement would then wait for a readiness that never
// comes.
class WatchService;

class SocketWatch {
public:
    SocketWatch() = default;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() { drop(); }

    // `fd` registered with `ioc`, moved there from wherever it was; null
    // when it cannot be. Called by the connection's only user.
    boost::asio::posix::stream_descriptor* on(boost::asio::io_context& ioc, int fd);
    // Lets the registration go; the socket itself stays open.
    void drop();
    const void* home() const { return home_.load(std::memory_order_acquire); }

private:
    friend class WatchService;  // lets go of every registration at its io_context's shutdown
    void dropLocked(bool unlist);

    std::optional<boost::asio::posix::stream_descriptor> descriptor_;
    std::atomic<boost::asio::io_context*> home_{nullptr};
};

}  // namespace storage
