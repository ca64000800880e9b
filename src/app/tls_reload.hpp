// SIGHUP re-reads the intake port's TLS files: connections accepted from
// then on use the new set, open ones keep theirs, and a set that fails to
// load leaves the last good one in use. Only started when TLS is on, so
// without TLS a SIGHUP keeps its default meaning.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "net/tls_context.hpp"

namespace app {

void reloadTlsOnHangup(boost::asio::io_context& io, std::shared_ptr<net::TlsContextStore> store);

}  // namespace app
