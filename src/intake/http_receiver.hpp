// The HTTP receiver: every request that the server's routing lets through
// lands here, whatever its path or method. It decodes the body, stores one
// row per record with a non-empty ident and answers with a JSON summary.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"

namespace intake {

boost::asio::awaitable<net::HttpResponse> tarvelo(net::HttpRequest& r);

}  // namespace intake
