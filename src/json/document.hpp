// A decoded JSON text and the memory its values live in. Document::parse
// checks the text against the JSON grammar (RFC 8259, nesting up to 10000
// lists and objects) and builds its values in the same pass; a syntax error
// anywhere wins over a problem found while building, so the result is the
// same as checking everything first. Values view the document's memory
// (never the input): they stay valid while the document lives, also after it
// is moved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "json/arena.hpp"
#include "json/value.hpp"

namespace json {

// Error::code of a failed parse, to tell the two kinds of failure apart.
inline constexpr std::string_view syntaxErrorCode = "syntax";  // the text is not JSON
inline constexpr std::string_view rangeErrorCode = "range";    // a number rounds to infinity

// Lists and objects that may be open at once.
inline constexpr std::size_t maxNestingDepth = 10000;

// "json: cannot unmarshal <found> into <target>": the message of a value
// whose kind does not fit where it is to be stored.
std::string cannotUnmarshal(std::string_view found, std::string_view target);

class Document {
public:
    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;

    // Fails with a syntax message ("unexpected end of JSON input",
    // "invalid character 'x' after top-level value", ...; code
    // syntaxErrorCode) or, for a well-formed text holding a number too large
    // for binary64, with cannotUnmarshal("number <literal>", "a number") for
    // the first such number (code rangeErrorCode).
    [[nodiscard]] static common::Result<Document> parse(std::string_view text);

    const Value& root() const noexcept { return root_; }

private:
    detail::Arena arena_;
    Value root_;
};

}  // namespace json
