// Every failure in this service is a message text that callers wrap into
// their own text, so errors carry just that text. Functions that can fail
// return Result<T>; exceptions are for lost infrastructure only.
#pragma once

#include <boost/system/result.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace common {

struct Error {
    Error() = default;
    // A Result<std::string> cannot take a text implicitly (the text could be
    // an error too): return it with boost::system::in_place_value.
    explicit Error(std::string m, std::string c = {}) : message(std::move(m)), code(std::move(c)) {}

    std::string message;
    // Machine-readable cause where a caller must tell failures apart (for a
    // database server's refusal, its SQLSTATE); empty otherwise.
    std::string code;
};

template <class T = void>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() throw when it holds an error (found by ADL).
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

inline Error makeError(std::string message) { return Error{std::move(message)}; }

}  // namespace common
