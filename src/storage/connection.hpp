// One database connection as the pool sees it: it runs one operation at a
// time and reports, besides the error text, what the failure means for the
// connection (sound, broken, or unusable before anything was sent), because
// the pool's retry and discard rules depend on exactly that.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace storage {

enum class Fault {
    none,
    // The operation failed and is not tried again (a refusal by the server,
    // or a client-side failure); healthy() tells whether the connection can
    // still be used.
    failed,
    // The connection failed after bytes of the operation were sent: the
    // server may or may not have carried it out, so it is never retried.
    broken,
    // The connection proved unusable before anything of the operation
    // reached the server; the pool may run the operation again.
    unusable,
};

struct Outcome {
    Fault fault = Fault::none;
    common::Error error;

    bool ok() const { return fault == Fault::none; }
    static Outcome success() { return {}; }
};

class Connection {
public:
    virtual ~Connection() = default;

    // Checked before an idle connection is reused, without sending anything:
    // true when the peer has closed it (or sent bytes nobody asked for).
    virtual bool peerClosed() = 0;
    // False once the connection must not be handed out again.
    virtual bool healthy() const = 0;

    virtual Outcome ping() = 0;
    // One text query; result rows, if any, are read and dropped.
    virtual Outcome exec(std::string_view query) = 0;
    // Prepared on the server, executed with every value sent as a string,
    // then closed.
    virtual Outcome execPrepared(std::string_view query, std::span<const std::string> params) = 0;

    using Completion = std::function<void(Outcome)>;
    // execPrepared without blocking a thread: called on a thread that runs
    // `ex`'s io_context, it returns at once and calls `done` later on such a
    // thread. `query` and `params` must outlive the call of `done`. Returns
    // false, doing nothing, when this connection can only block.
    virtual bool startExecPrepared(const boost::asio::any_io_executor& ex, std::string_view query,
                                   std::span<const std::string> params, Completion done) {
        (void)ex, (void)query, (void)params, (void)done;
        return false;
    }
};

// Opens a new connection or says why it could not.
using Connector = std::function<common::Result<std::unique_ptr<Connection>>()>;

}  // namespace storage
