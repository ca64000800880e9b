// How the client library's and the server's error numbers become the texts
// this service reports, and what each failure means for the connection.
#include "common/text.hpp"
#include "storage/mysql_errors.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <cctype>
#include <cstring>

#include "storage/mysql_connection.hpp"

namespace storage {

const char* const invalidConnection = "invalid connection";
const char* const unknownPlugin = "this authentication plugin is not supported";

bool isClientNetworkLoss(unsigned code) {
    return code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR || code == CR_ERR_NET_READ ||
           code == CR_ERR_NET_WRITE || code == CR_SERVER_HANDSHAKE_ERR;
}

// Server errors after which the server ends the session itself.
bool serverEndsSession(unsigned code) {
    switch (code) {
        case ER_SERVER_SHUTDOWN:
        case ER_ABORTING_CONNECTION:
        case ER_NET_PACKET_TOO_LARGE:
        case ER_NET_READ_ERROR_FROM_PIPE:
        case ER_NET_FCNTL_ERROR:
        case ER_NET_PACKETS_OUT_OF_ORDER:
        case ER_NET_UNCOMPRESS_ERROR:
        case ER_NET_READ_ERROR:
        case ER_NET_READ_INTERRUPTED:
        case ER_NET_ERROR_ON_WRITE:
        case ER_NET_WRITE_INTERRUPTED:
        case ER_NEW_ABORTING_CONNECTION:
        case ER_CONNECTION_KILLED:
            return true;
        default:
            return false;
    }
}

// Texts for the client library's own failures, worded as this service
// reports them; anything unexpected keeps the library's message.
std::string clientErrorText(unsigned code, const char* message) {
    if (isClientNetworkLoss(code)) return invalidConnection;
    switch (code) {
        case CR_COMMANDS_OUT_OF_SYNC:
            return "commands out of sync. You can't run this command now";
        case CR_MALFORMED_PACKET:
            return "malformed packet";
        case CR_NET_PACKET_TOO_LARGE:
            return "packet for query is too large. Try adjusting the `Config.MaxAllowedPacket`";
        case CR_AUTH_PLUGIN_CANNOT_LOAD:
        case CR_PLUGIN_NOT_ALLOWED:
            return unknownPlugin;
        case CR_VERSION_ERROR:
            return "MySQL server does not support required protocol 41+";
        case CR_OUT_OF_MEMORY:
            return "out of memory";
        default:
            return message;
    }
}

// Errors that a server sends before its greeting carry no SQLSTATE; the
// library then reports "HY000", which is how they are recognised.
bool sentBeforeGreeting(unsigned code) {
    return code == ER_CON_COUNT_ERROR || code == ER_HOST_IS_BLOCKED || code == ER_HOST_NOT_PRIVILEGED;
}

std::string serverErrorText(unsigned code, std::string_view sqlstate, std::string_view message) {
    std::string out = "Error " + std::to_string(code);
    if (!sqlstate.empty()) out.append(" (").append(sqlstate).append(")");
    out.append(": ").append(message);
    return out;
}

bool isServerError(unsigned code) {
    return !(code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) && !(code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

std::string errnoText(int err) {
    char buf[256];
    return common::lowerInitialOfWord(::strerror_r(err, buf, sizeof buf));
}

}  // namespace storage
