// HTTP header text rules.
#include "net/http_text.hpp"

namespace net {

// The result is a view into the caller's characters, so it is valid only as long as they are. "\t
// a b " gives "a b"; input made only of blanks gives an empty view.
std::string_view trimHttpBlanks(std::string_view s) noexcept {
    while (!s.empty() && isHttpBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isHttpBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trimHttpSpace(std::string_view s) noexcept {
    auto space = [](char c) { return isHttpBlank(c) || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Checks bytes only, not structure: "a:b:c" passes, while "a/b" and "a b" fail. An empty host
// passes, as the loop finds nothing to reject.
bool validHostHeader(std::string_view host) noexcept {
    for (char c : host) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        switch (c) {
            case '!':
            case '$':
            case '%':
            case '&':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case '-':
            case '.':
            case ':':
            case ';':
            case '=':
            case '[':
            case '\'':
            case ']':
            case '_':
            case '~':
                continue;
            default:
                return false;
        }
    }
    return true;
}

bool validFieldValue(std::string_view value) noexcept {
    for (char c : value) {
        // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20; the
        // cast lets bytes from 0x80 up pass.
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
    return true;
}

}  // namespace net
