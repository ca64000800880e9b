// The UDP side of the network layer: opening and binding the one datagram
// socket that takes every local address (IPv4 and IPv6 together where the
// system allows it), and the text form of a sender's address. What is done
// with the datagrams is left to the caller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace net {

// Binds a UDP socket to the wildcard address and `port` (0 lets the system
// choose): an IPv6 socket with IPV6_V6ONLY off when the system offers it, an
// IPv4 one otherwise. The socket is non-blocking and asks the kernel for a
// receive buffer of `receiveBufferBytes` (a smaller buffer is not an error).
// Error texts name the operation, network, address and reason, e.g.
// "listen udp 0.0.0.0:8191: bind: address already in use" or
// "listen udp 0.0.0.0:-1: address -1: invalid port".
[[nodiscard]] common::Result<boost::asio::ip::udp::socket> bindUdp(const boost::asio::any_io_executor& executor,
                                                                   std::int64_t port, int receiveBufferBytes);

// The receive buffer size the kernel granted the socket, in bytes.
int receiveBufferSize(boost::asio::ip::udp::socket& socket);

// "a.b.c.d:port" for IPv4 senders and IPv4-mapped IPv6 senders;
// "[address%zone]:port" for IPv6 senders, the address in RFC 5952 form and
// the zone (interface name, else its index) only when the address has a scope.
std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint);

// An IPv6 address in RFC 5952 form, without zone: lower-case hexadecimal,
// no leading zeros, the first longest run of two or more zero groups as "::".
std::string ipv6Text(const boost::asio::ip::address_v6::bytes_type& bytes);

}  // namespace net
