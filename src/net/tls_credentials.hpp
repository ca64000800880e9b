// One TLS generation as the server uses it: the OpenSSL context that every
// connection accepted while it is current is made from. Inside net only.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace net {

struct TlsCredentials {
    TlsCredentials() : context(boost::asio::ssl::context::tls_server) {}
    boost::asio::ssl::context context;
    double notAfter = 0;  // seconds since the epoch
};

}  // namespace net
