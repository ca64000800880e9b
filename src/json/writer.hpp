// The two text forms of a value. The canonical JSON text is compact, with
// object keys in ascending byte order, HTML-safe escapes (<, >, & as \u003c,
// \u003e, \u0026) and U+2028/U+2029 escaped; the text form is the generic
// printed form ("<nil>", "map[a:x b:2]", "[a b 1]", "1e+06").
#pragma once

#include <string>

#include "common/error.hpp"
#include "json/value.hpp"

namespace json {

// Appends the canonical JSON text of v to out. Fails only for a number that
// is not finite ("json: unsupported value: +Inf"); out is then left as it was.
[[nodiscard]] common::Result<void> writeCanonical(const Value& v, std::string& out);

// The text form of v; empty only for an empty text.
std::string textForm(const Value& v);
void appendTextForm(const Value& v, std::string& out);

}  // namespace json
