// The one translation unit that compiles Asio's and Beast's implementation
// (separate compilation), so every other file builds against declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
