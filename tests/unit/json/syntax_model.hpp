// A slow, byte-at-a-time model of the JSON grammar check and its messages:
// one state per grammar position, fed one byte at a time, written apart from
// the fast reader so the two can be checked against each other (unit tests
// and the fuzz target). Returns the syntax message, or nothing for a
// well-formed text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_model {

// Treats the byte as the code point of the same number, so a byte from a longer UTF-8 sequence is
// shown on its own: 0xC3 becomes 'Ã'. The branches are tried in order, and each range test relies
// on the ones before it.
inline std::string quoteForMessage(unsigned char c) {
    const char* hex = "0123456789abcdef";
    std::string body;
    // Both quote marks return early: the single quote needs a backslash inside the single quotes
    // of the message, the double quote does not.
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    const char* named[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};  // 0x07 .. 0x0D
    // Must come before the test for c < 0x20, which would otherwise print a tab as \x09 instead of
    // \t.
    if (c >= 0x07 && c <= 0x0D) {
        body = named[c - 0x07];
    } else if (c == '\\') {
        body = "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
        body = std::string("\\x") + hex[c / 16] + hex[c % 16];
    } else if (c < 0x80) {
        body = std::string(1, static_cast<char>(c));
    } else if (c <= 0x9F || c == 0xA0 || c == 0xAD) {
        body = std::string("\\u00") + hex[c / 16] + hex[c % 16];
    } else {
        // U+00A1..U+00FF except the soft hyphen are printable: UTF-8, two bytes.
        body += static_cast<char>(0xC0 + c / 64);
        // For 0xE9 (233) the lead byte is 0xC0 + 3 = 0xC3 and this one is 0x80 + 41 = 0xA9, the
        // UTF-8 form of é.
        body += static_cast<char>(0x80 + c % 64);
    }
    return "'" + body + "'";
}

// A pushdown automaton: state_ says what the next byte may be, and stack_ remembers the open
// brackets, which a finite set of states cannot. check feeds bytes to step, which handles strings,
// numbers and literals itself and hands the start of a value to beginValue and what follows one to
// afterValue. The handlers return false once error_ is set.
class SyntaxModel {
public:
    // Nothing is reset here, so each text needs a fresh object. The first rejected byte ends the
    // run and decides the message.
    std::optional<std::string> check(std::string_view text) {
        for (char ch : text) {
            auto c = static_cast<unsigned char>(ch);
            if (!step(c)) return error_;
        }
        // A number has no closing byte, so the end of the text may be what ends it. "12" passes,
        // while "-", "1." and "1e" stop in states not listed here, as does an empty text, still in
        // Value.
        if (state_ == State::Done || state_ == State::Number0 || state_ == State::Number1 ||
            state_ == State::Fraction || state_ == State::Exponent) {
            // Rejects "[12", where the number is complete but the array is still open.
            if (stack_.empty()) return std::nullopt;
        }
        return std::string("unexpected end of JSON input");
    }

private:
    enum class State {
        Value,         // before a value (also after '[' and ',' in a list)
        ValueOrClose,  // after '['
        KeyOrClose,    // after '{'
        Key,           // after ',' in an object
        InString,
        Escape,
        Hex,  // inside \uXXXX; hexLeft_ digits to go
        Minus,
        Number0,  // after a leading 0
        Number1,  // inside the whole digits
        Dot,
        Fraction,
        ExponentMark,
        ExponentSign,
        Exponent,
        Literal,  // inside true/false/null
        AfterValue,
        Done,  // after the top-level value
    };
    // What the innermost bracket is waiting for. An object's entry switches to ObjectValue at ':'
    // and back to ObjectKey at ','.
    enum class Open { ObjectKey, ObjectValue, Array };

    bool fail(unsigned char c, const std::string& context) {
        error_ = "invalid character " + quoteForMessage(c) + " " + context;
        return false;
    }
    static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
    static bool hexDigit(unsigned char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // Pushes before testing, so 10000 nested brackets pass and the 10001st is the byte named in
    // the message.
    bool open(unsigned char c, Open what, State next) {
        stack_.push_back(what);
        if (stack_.size() > 10000) return fail(c, "exceeded max depth");
        state_ = next;
        return true;
    }

    // Shared by strings, numbers, literals and closed brackets; a closing bracket must be popped
    // first, or the outer level would be misjudged. Object keys end here too, and their ObjectKey
    // entry then makes afterValue demand ':'.
    void valueEnded() { state_ = stack_.empty() ? State::Done : State::AfterValue; }

    bool beginValue(unsigned char c) {
        if (space(c)) return true;
        switch (c) {
            case '{':
                return open(c, Open::ObjectKey, State::KeyOrClose);
            case '[':
                return open(c, Open::Array, State::ValueOrClose);
            case '"':
                state_ = State::InString;
                return true;
            case '-':
                state_ = State::Minus;
                return true;
            case '0':
                state_ = State::Number0;
                return true;
            case 't':
                literal_ = "true";
                break;
            case 'f':
                literal_ = "false";
                break;
            case 'n':
                literal_ = "null";
                break;
            default:
                if (c >= '1' && c <= '9') {
                    state_ = State::Number1;
                    return true;
                }
                return fail(c, "looking for beginning of value");
        }
        // The first letter has just been matched, so comparison resumes at index 1.
        literalPos_ = 1;
        state_ = State::Literal;
        return true;
    }

    bool afterValue(unsigned char c) {
        if (state_ == State::Done) {
            if (space(c)) return true;
            return fail(c, "after top-level value");
        }
        if (space(c)) return true;
        // Never empty here, since valueEnded picks AfterValue only when a bracket is open. It is a
        // reference so that the assignments below change the stack entry itself.
        Open& top = stack_.back();
        if (top == Open::ObjectKey) {
            if (c == ':') {
                top = Open::ObjectValue;
                state_ = State::Value;
                return true;
            }
            return fail(c, "after object key");
        }
        if (top == Open::ObjectValue) {
            if (c == ',') {
                top = Open::ObjectKey;
                // Key rather than KeyOrClose, so {"a":1,} fails at '}' for want of a key.
                state_ = State::Key;
                return true;
            }
            if (c == '}') {
                stack_.pop_back();
                valueEnded();
                return true;
            }
            return fail(c, "after object key:value pair");
        }
        if (c == ',') {
            // Value rather than ValueOrClose, so [1,] fails at ']'.
            state_ = State::Value;
            return true;
        }
        if (c == ']') {
            stack_.pop_back();
            valueEnded();
            return true;
        }
        return fail(c, "after array element");
    }

    // A number ends at the first byte that cannot continue it; that byte is
    // then read as whatever follows a value.
    bool endNumber(unsigned char c) {
        // Must run first, because afterValue reads the state it sets. In "[1]", the ']' moves
        // Number1 to AfterValue, then pops the array and reaches Done.
        valueEnded();
        return afterValue(c);
    }

    bool step(unsigned char c) {
        switch (state_) {
            case State::Value:
                return beginValue(c);
            case State::ValueOrClose:
                if (space(c)) return true;
                if (c == ']') {
                    stack_.pop_back();
                    valueEnded();
                    return true;
                }
                return beginValue(c);
            case State::KeyOrClose:
                if (space(c)) return true;
                if (c == '}') {
                    stack_.pop_back();
                    valueEnded();
                    return true;
                }
                [[fallthrough]];
            case State::Key:
                if (space(c)) return true;
                if (c != '"') return fail(c, "looking for beginning of object key string");
                state_ = State::InString;
                return true;
            case State::InString:
                if (c == '"') {
                    valueEnded();
                    return true;
                }
                if (c == '\\') {
                    state_ = State::Escape;
                    return true;
                }
                // Bytes from 0x80 up pass without any UTF-8 check, and so does 0x7F.
                if (c < 0x20) return fail(c, "in string literal");
                return true;
            case State::Escape:
                if (c == 'u') {
                    hexLeft_ = 4;
                    state_ = State::Hex;
                    return true;
                }
                if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) != std::string_view::npos) {
                    state_ = State::InString;
                    return true;
                }
                return fail(c, "in string escape code");
            case State::Hex:
                if (!hexDigit(c)) return fail(c, "in \\u hexadecimal character escape");
                // Only the digits are counted; the code unit's value is not examined, so a lone
                // surrogate is accepted.
                if (--hexLeft_ == 0) state_ = State::InString;
                return true;
            case State::Minus:
                if (c == '0') {
                    state_ = State::Number0;
                    return true;
                }
                if (c >= '1' && c <= '9') {
                    state_ = State::Number1;
                    return true;
                }
                return fail(c, "in numeric literal");
            case State::Number1:
                if (digit(c)) return true;
                [[fallthrough]];
            // Digits are not accepted after a leading zero: in "01" the '1' ends the number and
            // fails as a byte after the top-level value.
            case State::Number0:
                if (c == '.') {
                    state_ = State::Dot;
                    return true;
                }
                if (c == 'e' || c == 'E') {
                    state_ = State::ExponentMark;
                    return true;
                }
                return endNumber(c);
            case State::Dot:
                if (!digit(c)) return fail(c, "after decimal point in numeric literal");
                state_ = State::Fraction;
                return true;
            case State::Fraction:
                if (digit(c)) return true;
                if (c == 'e' || c == 'E') {
                    state_ = State::ExponentMark;
                    return true;
                }
                return endNumber(c);
            case State::ExponentMark:
                if (c == '+' || c == '-') {
                    state_ = State::ExponentSign;
                    return true;
                }
                // The sign is optional, but with or without it at least one digit must follow.
                [[fallthrough]];
            case State::ExponentSign:
                if (!digit(c)) return fail(c, "in exponent of numeric literal");
                state_ = State::Exponent;
                return true;
            case State::Exponent:
                if (digit(c)) return true;
                return endNumber(c);
            case State::Literal:
                // For "trux" the message names 'x' and says it was expecting 'e'.
                if (c != static_cast<unsigned char>(literal_[literalPos_])) {
                    return fail(c, "in literal " + literal_ + " (expecting '" + literal_[literalPos_] + "')");
                }
                // Ends on the last letter without looking ahead, so the extra byte in "truex" is
                // judged by afterValue.
                if (++literalPos_ == literal_.size()) valueEnded();
                return true;
            case State::AfterValue:
            case State::Done:
                return afterValue(c);
        }
        return false;
    }

    State state_ = State::Value;
    // Innermost bracket last; empty means the top level.
    std::vector<Open> stack_;
    std::string literal_;
    std::size_t literalPos_ = 0;
    int hexLeft_ = 0;
    std::string error_;
};

// Builds a new model for each call, so no state carries over between texts.
inline std::optional<std::string> checkSyntax(std::string_view text) { return SyntaxModel().check(text); }

}  // namespace json_model
