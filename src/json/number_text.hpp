// Internal to the json library: the two ways a number is written (both start
// from the shortest decimal digits that read back as the same binary64 value,
// std::to_chars, and differ only in when they switch to exponent form), and
// the writer's quoting of a text, which the reader compares with its source.
#pragma once

#include <cstddef>
#include <string_view>

namespace json::detail {

// Room that either writer below may need.
inline constexpr std::size_t maxNumberText = 32;

// The canonical JSON form of a finite number: plain from 1e-6 up to (not
// including) 1e21, exponent form otherwise with "e-07" written "e-7".
// Writes at out and returns the end.
char* writeJsonNumber(double v, char* out);

// The text form: exponent form when the decimal exponent is below -4 or at
// least 6, with an exponent of at least two digits ("1e+06", "1e-05").
char* writeNumberText(double v, char* out);
// Whether the canonical JSON text of the string `text` is exactly `quoted`
// (quotes included).
bool quotedAs(std::string_view text, std::string_view quoted);

}  // namespace json::detail
