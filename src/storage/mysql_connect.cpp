// Opening MySQL connections on Connector/C: resolve, connect, authenticate,
// set up the session.
//
// The address is resolved here rather than in the library so that a failure
// names the operation, the address and the reason the way the network layer
// does ("dial tcp 127.0.0.1:1: connect: connection refused"); the library
// would only say "Can't connect" with an errno it does not always keep.
#include "storage/mysql_connection.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "common/tcp_keep_alive.hpp"
#include "common/text.hpp"
#include "storage/mysql_errors.hpp"
#include "storage/mysql_session.hpp"

#ifndef TR_MARIADB_PLUGIN_DIR
#define TR_MARIADB_PLUGIN_DIR "/usr/lib/x86_64-linux-gnu/libmariadb3/plugin"
#endif

namespace storage {

namespace {

// Cleartext and the dialog plugin are left out on purpose: a password must
// never travel in the clear over this unencrypted connection.
const char* const authMethods = "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";
// A server that neither accepts nor answers is given up on after these,
// instead of after the kernel's TCP retries.
constexpr unsigned connectTimeoutSeconds = 10;
constexpr unsigned readWriteTimeoutSeconds = 30;

// The errno of the last failed TCP connect on this thread, caught in the
// library's wait for the socket to become writable (the library itself
// reports EINPROGRESS instead).
thread_local int connectErrno = 0;

int waitForSocket(my_socket fd, my_bool isRead, int timeout) {
    pollfd p{fd, static_cast<short>(isRead ? POLLIN : POLLOUT), 0};
    if (timeout == 0) timeout = -1;
    int rc;
    do {
        rc = ::poll(&p, 1, timeout);
    } while (rc == -1 && errno == EINTR);
    if (rc == 0) errno = ETIMEDOUT;
    if (rc > 0 && !isRead) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
            connectErrno = err;
            errno = err;
            return -1;
        }
    }
    return rc;
}

struct Attempt {
    std::unique_ptr<Connection> conn;
    common::Error error;
    bool dialFailed = false;  // the TCP (or socket) connect itself failed
};

// The errno in the library's "Can't connect ... (111)" message, for the
// cases where the wait hook did not see it (a unix socket fails at once).
int errnoFromMessage(std::string_view message) {
    std::size_t close = message.rfind(')');
    std::size_t open = message.rfind('(');
    if (close == std::string_view::npos || open == std::string_view::npos || open > close) return 0;
    int value = 0;
    auto [ptr, ec] = std::from_chars(message.data() + open + 1, message.data() + close, value);
    if (ec != std::errc() || ptr != message.data() + close) return 0;
    return value;
}

void setKeepAlivePeriod(MYSQL* m) {
    my_socket fd = mysql_get_socket(m);
    if (fd >= 0) common::enableTcpKeepAlive(fd);
}

common::Result<void> setupSession(MYSQL* m, const DsnConfig& cfg) {
    // The first character set that the server accepts wins.
    common::Result<void> names;
    for (const auto& cs : cfg.charsets) {
        std::string q = "SET NAMES " + cs;
        if (mysql_real_query(m, q.data(), q.size()) == 0) {
            names = {};
            break;
        }
        unsigned code = mysql_errno(m);
        names = common::Error{isServerError(code) ? serverErrorText(code, mysql_sqlstate(m), mysql_error(m))
                                                  : clientErrorText(code, mysql_error(m)),
                              isServerError(code) ? mysql_sqlstate(m) : ""};
    }
    if (!names) return names;
    if (!cfg.sessionVars.empty()) {
        std::string q = "SET ";
        bool first = true;
        for (const auto& [key, value] : cfg.sessionVars) {
            if (!first) q += ", ";
            first = false;
            q.append(key).append(" = ").append(value);
        }
        if (mysql_real_query(m, q.data(), q.size()) != 0) {
            unsigned code = mysql_errno(m);
            if (isServerError(code))
                return common::Error{serverErrorText(code, mysql_sqlstate(m), mysql_error(m)), mysql_sqlstate(m)};
            return common::makeError(clientErrorText(code, mysql_error(m)));
        }
    }
    return {};
}

struct ServerFacts {
    std::size_t maxPacket = 0;
    std::string name;
};

// The largest packet this connection may send (the server's
// max_allowed_packet, capped by the client's own limit) and the server's
// name for itself, in the same round trip.
common::Result<ServerFacts> serverFacts(MYSQL* m) {
    static constexpr std::string_view q = "SELECT @@max_allowed_packet, CONCAT(@@hostname, ':', @@port)";
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(m, q.data(), q.size()) != 0 || !(res = mysql_store_result(m))) {
        unsigned code = mysql_errno(m);
        if (isServerError(code))
            return common::Error{serverErrorText(code, mysql_sqlstate(m), mysql_error(m)), mysql_sqlstate(m)};
        return common::makeError(clientErrorText(code, mysql_error(m)));
    }
    ServerFacts facts{maxAllowedPacket, {}};
    if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) {
        std::size_t server = 0;
        std::string_view text = row[0];
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), server);
        if (ec == std::errc() && server > 0) facts.maxPacket = std::min<std::size_t>(server, maxAllowedPacket);
        if (mysql_num_fields(res) > 1 && row[1]) facts.name = row[1];
    }
    mysql_free_result(res);
    return facts;
}

// One connection attempt to one address (a numeric host and port, or a unix
// socket path when `unixPath` is set).
Attempt connectOnce(const DsnConfig& cfg, const std::string& host, unsigned port, const std::string& display,
                    const std::string* unixPath) {
    Attempt out;
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
        out.error = common::makeError("out of memory");
        return out;
    }
    unsigned protocol = unixPath ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    my_bool off = 0;
    unsigned localInfile = 0;
    unsigned long maxPacket = maxAllowedPacket;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    // Character set number 45 (utf8mb4_general_ci) in the handshake.
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    mysql_optionsv(m, MYSQL_PLUGIN_DIR, TR_MARIADB_PLUGIN_DIR);
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, authMethods);
    mysql_optionsv(m, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&waitForSocket));
    unsigned connectTimeout = connectTimeoutSeconds, ioTimeout = readWriteTimeoutSeconds;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);

    connectErrno = 0;
    const char* db = cfg.dbName.empty() ? nullptr : cfg.dbName.c_str();
    MYSQL* ok = mysql_real_connect(m, unixPath ? nullptr : host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db,
                                   unixPath ? 0 : port, unixPath ? unixPath->c_str() : nullptr, 0);
    if (!ok) {
        unsigned code = mysql_errno(m);
        std::string message = mysql_error(m);
        std::string state = mysql_sqlstate(m);
        mysql_close(m);
        if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_IPSOCK_ERROR ||
            code == CR_SOCKET_CREATE_ERROR) {
            int err = connectErrno != 0 ? connectErrno : errnoFromMessage(message);
            out.dialFailed = true;
            out.error = common::makeError("dial " + cfg.net + " " + display + ": " +
                                          (code == CR_SOCKET_CREATE_ERROR ? "socket: " : "connect: ") +
                                          (err != 0 ? errnoText(err) : message));
        } else if (isServerError(code)) {
            if (state == "HY000" && sentBeforeGreeting(code)) state.clear();
            out.error = common::Error{serverErrorText(code, state, message), state};
        } else {
            out.error = common::makeError(clientErrorText(code, message.c_str()));
        }
        return out;
    }
    // Waits after the handshake go back to the library's own polling.
    mysql_optionsv(m, MARIADB_OPT_IO_WAIT, nullptr);
    if (!unixPath) setKeepAlivePeriod(m);
    if (auto r = setupSession(m, cfg); !r) {
        mysql_close(m);
        out.error = r.error();
        return out;
    }
    auto facts = serverFacts(m);
    if (!facts) {
        mysql_close(m);
        out.error = facts.error();
        return out;
    }
    // Statements may also run through the library's non-blocking calls.
    bool nonBlocking = mysql_optionsv(m, MYSQL_OPT_NONBLOCK, nullptr) == 0;
    out.conn = std::make_unique<MysqlConnection>(m, nonBlocking, facts->maxPacket,
                                                 Connection::ServerSession{mysql_thread_id(m), facts->name});
    return out;
}

// The port text as a number, a service name from the services database, or
// the network layer's refusal.
common::Result<unsigned> lookupPort(const std::string& net, const std::string& port) {
    std::string_view digits = port;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    const common::DecimalDigits number = common::decimalDigitsAt(digits, 65535);
    if (port.empty() || number.length == digits.size()) {
        if ((negative && number.value != 0) || number.tooLarge)
            return common::makeError("dial " + net + ": address " + port + ": invalid port");
        return static_cast<unsigned>(number.value);
    }
    if (auto service = common::lookupTcpService(port)) return *service;
    return common::makeError("dial " + net + ": lookup tcp/" + port + ": unknown port");
}

struct Resolved {
    std::string numeric;  // for the client library
    std::string display;  // "ip:port" as error texts show it
};

common::Result<std::vector<Resolved>> lookupHost(const std::string& net, const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        std::string reason =
            (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAMILY) ? "no such host" : ::gai_strerror(rc);
        reason = common::lowerInitial(std::move(reason));
        return common::makeError("dial " + net + ": lookup " + host + ": " + reason);
    }
    // IPv4 addresses first, as the hosts file lists them: "localhost" then
    // reaches a server bound to 127.0.0.1 (the usual MariaDB set-up) at the
    // first try, and a server that is down is reported at 127.0.0.1.
    std::vector<addrinfo*> ordered;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) ordered.push_back(ai);
    std::stable_partition(ordered.begin(), ordered.end(), [](addrinfo* ai) { return ai->ai_family == AF_INET; });
    std::vector<Resolved> out;
    for (addrinfo* ai : ordered) {
        char text[NI_MAXHOST];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        Resolved r{text, joinHostPort(text, std::to_string(port))};
        bool seen = false;
        for (const auto& o : out) seen = seen || o.numeric == r.numeric;
        if (!seen) out.push_back(std::move(r));
    }
    ::freeaddrinfo(res);
    if (out.empty()) return common::makeError("dial " + net + ": lookup " + host + ": no such host");
    return out;
}

common::Result<std::unique_ptr<Connection>> openConnection(const DsnConfig& cfg) {
    if (cfg.net == "unix") {
        Attempt a = connectOnce(cfg, {}, 0, cfg.addr, &cfg.addr);
        if (a.conn) return std::move(a.conn);
        return a.error;
    }
    if (cfg.net != "tcp" && cfg.net != "tcp4" && cfg.net != "tcp6")
        return common::makeError("dial " + cfg.net + ": unknown network " + cfg.net);
    auto hp = splitHostPort(cfg.addr);
    if (!hp) return common::makeError("dial " + cfg.net + ": address " + cfg.addr + ": " + hp.error().message);
    auto port = lookupPort(cfg.net, hp->port);
    if (!port) return port.error();
    auto addrs = lookupHost(cfg.net, hp->host, *port);
    if (!addrs) return addrs.error();
    // Addresses are tried in order; when all refuse, the first refusal is
    // the one reported.
    std::optional<common::Error> first;
    for (const auto& addr : *addrs) {
        Attempt a = connectOnce(cfg, addr.numeric, *port, addr.display, nullptr);
        if (a.conn) return std::move(a.conn);
        if (!a.dialFailed) return a.error;
        if (!first) first = std::move(a.error);
    }
    return *first;
}

}  // namespace

void initClientLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Connector mysqlConnector(DsnConfig cfg) {
    initClientLibrary();
    auto shared = std::make_shared<const DsnConfig>(std::move(cfg));
    return [shared] { return openConnection(*shared); };
}

std::unique_ptr<Pool> openMysqlPool(DsnConfig cfg, PoolLimits limits, std::function<PoolTime()> clock) {
    Pool::Options options;
    options.limits = limits;
    options.clock = std::move(clock);
    options.threadStart = [] { mysql_thread_init(); };
    options.threadEnd = [] { mysql_thread_end(); };
    return std::make_unique<Pool>(mysqlConnector(std::move(cfg)), std::move(options));
}

std::size_t longDataThreshold(std::size_t paramCount) {
    std::size_t t = maxAllowedPacket / (paramCount + 1);
    return t < 64 ? 64 : t;
}

}  // namespace storage
