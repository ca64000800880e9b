// The UDP receiver: one datagram socket on the service's port number, a
// receive loop that hands every datagram to a task of its own, and the
// handling of one datagram (console dump, decoding, one row per record with
// "ident"). Senders are never answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace intake {

// The port number as a formatted scan with "%d" reads it: leading white
// space (a line feed there fails), an optional sign, at least one decimal
// digit; the rest is ignored. 0 when nothing usable is found or the value
// does not fit in 64 bits. No port range check: the bind does that.
std::int64_t parsePort(std::string_view text);

// Starts the listener as a task on `io` and returns at once. The task binds
// the socket (a failure ends the process with a fatal line), prints
// "Servidor UDP iniciado en puerto <port>" and receives for the rest of the
// process's life.
void startUDPServer(boost::asio::io_context& io, std::string port);

// Stores one row; the record table's insert in the service.
using RecordInserter = boost::asio::awaitable<common::Result<void>> (*)(const std::string& tableName,
                                                                        std::string ident, std::string jsonData);

// Handles one datagram: dump, decode, insert each record that has "ident".
// Never throws: an unexpected failure becomes the log line
// "panic en processUDPPacket: ..." and ends only this datagram's handling.
// `insert` (nullptr: storage::insertData) lets tests drive the failure
// paths without a database.
boost::asio::awaitable<void> processUDPPacket(std::string data, boost::asio::ip::udp::endpoint addr,
                                              RecordInserter insert = nullptr);

}  // namespace intake
