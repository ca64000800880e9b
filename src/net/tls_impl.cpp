// The one translation unit that compiles Asio's SSL implementation
// (separate compilation); only net links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
