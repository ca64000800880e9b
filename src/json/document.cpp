// The reader: one left-to-right pass that both checks the grammar and builds
// values, with an explicit stack instead of recursion so that 10000 levels of
// nesting cost no call stack. Each syntax error is reported at the first byte
// the grammar rejects, with the context of the state the reader is in there.
// Texts are copied (or decoded) into the document's arena, so the document
// does not depend on the input. Objects are sorted by key when they close,
// so readers and writers never sort again.
#include "json/document.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "json/number_text.hpp"
#include "json/value_access.hpp"

namespace json {

namespace {

using common::Error;
using common::Result;
using detail::Arena;
using detail::ValueAccess;

// Bytes that end the fast scan of a text: '"', '\\', control bytes (an error)
// and bytes from 0x80 (their UTF-8 must be checked).
constexpr std::array<bool, 256> stringStops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return t;
}();

constexpr std::array<std::int8_t, 256> hexValues = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}();

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether text read as itself (no escapes) is certainly written as itself:
// printable ASCII without the bytes the writer escapes for HTML ('<', '>',
// '&'). Other text is compared with the writer's quoting instead.
inline bool writtenAsIs(const char* p, const char* end) {
    for (; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return hexValues[static_cast<unsigned char>(c)] >= 0; }

// Advances over bytes that need no attention inside a text, eight at a time
// where it can: a word has a stop byte when one of its bytes is '"' or '\\'
// (the XOR makes it zero), is below 0x20, or has its top bit set. Borrows
// in the subtractions only start at a stop byte and run upwards, so the
// lowest flagged byte is the first stop.
inline const char* skipPlainText(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            std::uint64_t quote = w ^ (ones * '"');
            std::uint64_t backslash = w ^ (ones * '\\');
            std::uint64_t flags = ((quote - ones) | (backslash - ones) | (w - ones * 0x20) | w) & highs;
            if (flags != 0) return p + (std::countr_zero(flags) >> 3);
            p += 8;
        }
    }
    while (p != end && !stringStops[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// The byte as a quoted character: the character with that code (0x80-0xFF
// as U+0080-U+00FF), with the characters that are not printable in a
// backslash form.
std::string quoteByte(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '\'':
            return R"('\'')";
        case '"':
            return R"('"')";
        case '\\':
            return R"('\\')";
        case '\a':
            return R"('\a')";
        case '\b':
            return R"('\b')";
        case '\f':
            return R"('\f')";
        case '\n':
            return R"('\n')";
        case '\r':
            return R"('\r')";
        case '\t':
            return R"('\t')";
        case '\v':
            return R"('\v')";
        default:
            break;
    }
    std::string q = "'";
    if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += hex[c >> 4];
        q += hex[c & 0xF];
    } else if (c < 0x7F) {
        q += static_cast<char>(c);
    } else if (c <= 0xA0 || c == 0xAD) {
        // C1 controls, the no-break space and the soft hyphen are not printable.
        q += "\\u00";
        q += hex[c >> 4];
        q += hex[c & 0xF];
    } else {
        q += static_cast<char>(0xC0 | (c >> 6));
        q += static_cast<char>(0x80 | (c & 0x3F));
    }
    q += '\'';
    return q;
}

Error syntaxError(char c, std::string_view context) {
    std::string message = "invalid character ";
    message += quoteByte(static_cast<unsigned char>(c));
    message += ' ';
    message += context;
    return Error{std::move(message), std::string(syntaxErrorCode)};
}

Error endOfInput() { return Error{"unexpected end of JSON input", std::string(syntaxErrorCode)}; }

// Whether a number literal that from_chars found out of range is too large
// (rather than too small): the sign of the decimal exponent of its first
// non-zero digit decides, as out-of-range values lie far from 1.
bool roundsToInfinity(const char* p, const char* last) {
    if (*p == '-') ++p;
    const char* q = p;
    while (q != last && isDigit(*q)) ++q;
    std::int64_t leading = 0;
    bool nonZero = false;
    for (const char* d = p; d != q; ++d) {
        if (*d != '0') {
            leading = (q - d) - 1;
            nonZero = true;
            break;
        }
    }
    if (q != last && *q == '.') {
        const char* fraction = ++q;
        for (; q != last && isDigit(*q); ++q) {
            if (!nonZero && *q != '0') {
                leading = -((q - fraction) + 1);
                nonZero = true;
            }
        }
    }
    if (!nonZero) return false;
    std::int64_t exponent = 0;
    if (q != last) {
        ++q;  // 'e' or 'E'
        bool negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        for (; q != last; ++q) exponent = std::min<std::int64_t>(exponent * 10 + (*q - '0'), std::int64_t{1} << 50);
        if (negative) exponent = -exponent;
    }
    return leading + exponent > 0;
}

// Byte equality of two texts of the same size, inline: keys are short, and a
// library call per key costs more than the comparison. Loads overlap rather
// than read past either end.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
    auto load8 = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    auto load4 = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load8(a + i) != load8(b + i)) return false;
        }
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

inline bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::uint32_t hex4(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<std::uint32_t>(hexValues[static_cast<unsigned char>(p[i])]);
    return v;
}

constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t twoTo53 = std::uint64_t{1} << 53;

// The order in which an object's members are written: indices into its
// members in payload order, sorted by key bytes, keeping of equal keys only
// the last (stable sort, then the last of each run). True when that is the
// payload order itself (sorted already, each key once).
bool sortedOrder(const Member* m, std::size_t n, std::vector<std::uint32_t>& order) {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::size_t i = 1;
    while (i < n && m[i - 1].key < m[i].key) ++i;
    if (i >= n) return true;
    auto less = [m](std::uint32_t a, std::uint32_t b) { return m[a].key < m[b].key; };
    if (n <= 64) {
        for (; i < n; ++i) {
            std::uint32_t moving = order[i];
            std::size_t k = i;
            for (; k > 0 && less(moving, order[k - 1]); --k) order[k] = order[k - 1];
            order[k] = moving;
        }
    } else {
        std::stable_sort(order.begin(), order.end(), less);
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (r + 1 < n && m[order[r]].key == m[order[r + 1]].key) continue;
        order[kept++] = order[r];
    }
    order.resize(kept);
    return false;
}

// The key sequence of an object seen before and its written order. The
// records of one payload mostly repeat a few layouts, so an object that
// repeats one takes its keys' memory and its order from the layout instead
// of copying and sorting them again.
struct Shape {
    std::vector<std::string_view> keys;  // payload order; views of the arena
    std::vector<std::uint8_t> plain;     // per key: no byte that JSON text must escape
    std::vector<std::uint8_t> asIs;      // per key: written as it reads (see writtenAsIs)
    std::vector<std::uint32_t> order;
    bool inOrder = false;  // order is the payload order
};

bool needsNoEscape(std::string_view key) {
    for (char c : key) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

// Whether two layouts start with the same n keys. Keys that layouts share
// are the same views (an object that follows a layout reuses its keys), so
// comparing pointers suffices.
bool samePrefix(const Shape& a, const Shape& b, std::size_t n) {
    if (a.keys.size() < n || b.keys.size() < n) return false;
    for (std::size_t k = 0; k < n; ++k) {
        if (a.keys[k].data() != b.keys[k].data() || a.keys[k].size() != b.keys[k].size()) return false;
    }
    return true;
}

class Parser {
public:
    Parser(const char* text, std::size_t size, Arena& arena) : p_(text), end_(text + size), arena_(arena) {}

    Result<Value> run();

private:
    enum class Container : std::uint8_t { Array, Object };
    struct Frame {
        Container kind;
        int shape;          // index into the depth's shapes that the keys so far match, or -1
        std::size_t start;  // first of its entries in items_ or members_
        const char* open;   // its opening bracket in the text
        std::size_t marks;  // notCanonical_ when it opened
    };
    struct RawText {
        const char* first;
        const char* last;
        bool asIs;  // no escapes, valid UTF-8: the bytes are the text
    };

    // Layouts are remembered for objects this near the top, a few per depth.
    static constexpr std::size_t shapeDepths = 8;
    static constexpr std::size_t shapesPerDepth = 8;

    bool fail(Error e) {
        error_ = std::move(e);
        return false;
    }
    void skipSpace() {
        if (p_ == end_ || !isSpace(*p_)) return;
        ++notCanonical_;
        do ++p_;
        while (p_ != end_ && isSpace(*p_));
    }

    bool openObject(const char* open, std::size_t marks);
    bool readKey(Frame& frame);
    bool readExpectedKey(const Frame& frame, std::string_view& key);
    bool readOtherKey(Frame& frame, std::string_view& key);
    bool readScalar(Value& out);
    bool scanText(RawText& out);
    std::string_view keepText(const RawText& raw);
    bool readNumber(Value& out);
    bool readLiteral(std::string_view word, Value result, Value& out);
    void convertNumber(const char* first, const char* last, bool negative, Value& out);
    void markUnlessWritten(const char* first, const char* last, const Value& number);
    void markUnlessQuotedAsIs(const RawText& raw, std::string_view decoded);
    // Whether an object opened at this depth is a record: the top-level
    // object, or an object in the top-level list.
    bool recordAt(std::size_t depth) const {
        return depth == 0 || (depth == 1 && frames_.front().kind == Container::Array);
    }
    // A record is open and nothing in it so far spoils its text. Outside
    // that, marks change no outcome, so the checks behind them are skipped.
    bool recordStillClean() const {
        const bool open = !frames_.empty() && (frames_.front().kind == Container::Object ||
                                               (frames_.size() > 1 && frames_[1].kind == Container::Object));
        return open && notCanonical_ == recordMarks_;
    }
    bool recordKeepsText(const Frame& frame);
    std::string_view decodeText(const char* first, const char* last);
    Value closeArray(const Frame& frame);
    Value closeObject(const Frame& frame);

    const char* p_;
    const char* end_;
    Arena& arena_;
    std::vector<Frame> frames_;
    std::vector<Value> items_;     // elements of the open lists, innermost last
    std::vector<Member> members_;  // entries of the open objects, innermost last
    std::string scratch_;
    std::vector<std::uint32_t> order_;
    std::array<std::vector<Shape>, shapeDepths> shapes_;
    std::array<std::size_t, shapeDepths> nextVictim_{};
    std::array<int, shapeDepths> lastShape_{};  // the layout of the last object closed at each depth
    Error error_;
    std::optional<Error> rangeError_;  // the first number too large, if any
    // Counts what the canonical text would write differently (white space,
    // escapes, a key out of order, a number in another form): a record whose
    // count did not move between its brackets keeps its text.
    std::size_t notCanonical_ = 0;
    // The count when the record now open opened, and its numbers whose
    // literal may or may not be canonical.
    struct UndecidedNumber {
        const char* first;
        const char* last;
        double value;
    };
    static constexpr std::size_t maxUndecided = 64;
    std::size_t recordMarks_ = 0;
    std::vector<UndecidedNumber> undecided_;
};

Result<Value> Parser::run() {
    frames_.reserve(16);
    items_.reserve(64);
    members_.reserve(64);
    Value v;
    for (;;) {
        // The start of a value: a whole scalar, or the opening of a list or object.
        skipSpace();
        if (p_ == end_) return endOfInput();
        char c = *p_;
        if (c == '[' || c == '{') {
            if (frames_.size() == maxNestingDepth) return syntaxError(c, "exceeded max depth");
            const char* open = p_;
            std::size_t marks = notCanonical_;
            ++p_;
            skipSpace();
            if (p_ == end_) return endOfInput();
            if (c == '[') {
                if (*p_ != ']') {
                    frames_.push_back({Container::Array, -1, items_.size(), open, marks});
                    continue;
                }
                v = ValueAccess::arrayView(nullptr, 0);
            } else {
                if (*p_ != '}') {
                    if (!openObject(open, marks)) return error_;
                    continue;
                }
                v = ValueAccess::objectView(nullptr, 0);
            }
            ++p_;
        } else if (!readScalar(v)) {
            return error_;
        }

        // v is complete: store it and read what follows, closing the lists and
        // objects that end here, until a comma asks for another value.
        for (;;) {
            if (frames_.empty()) {
                skipSpace();
                if (p_ != end_) return syntaxError(*p_, "after top-level value");
                if (rangeError_) return *rangeError_;
                return v;
            }
            skipSpace();
            if (p_ == end_) return endOfInput();
            char next = *p_++;
            Frame& frame = frames_.back();
            if (frame.kind == Container::Array) {
                items_.push_back(std::move(v));
                if (next == ',') break;
                if (next != ']') return syntaxError(next, "after array element");
                v = closeArray(frame);
            } else {
                members_.back().value = std::move(v);
                if (next == ',') {
                    skipSpace();
                    if (p_ == end_) return endOfInput();
                    if (!readKey(frame)) return error_;
                    break;
                }
                if (next != '}') return syntaxError(next, "after object key:value pair");
                v = closeObject(frame);
            }
            frames_.pop_back();
        }
    }
}

// After the opening brace of a non-empty object: its frame and first key.
bool Parser::openObject(const char* open, std::size_t marks) {
    std::size_t depth = frames_.size();
    int shape = depth < shapeDepths && !shapes_[depth].empty() ? lastShape_[depth] : -1;
    if (recordAt(depth)) {
        recordMarks_ = marks;
        undecided_.clear();
    }
    frames_.push_back({Container::Object, shape, members_.size(), open, marks});
    return readKey(frames_.back());
}

// At the first byte of a key (white space already skipped): the key, the
// colon, and a pending member whose value comes next.
bool Parser::readKey(Frame& frame) {
    if (*p_ != '"') return fail(syntaxError(*p_, "looking for beginning of object key string"));
    std::string_view key;
    if (!readExpectedKey(frame, key) && !readOtherKey(frame, key)) return false;
    skipSpace();
    if (p_ == end_) return fail(endOfInput());
    if (*p_ != ':') return fail(syntaxError(*p_, "after object key"));
    ++p_;
    members_.emplace_back().key = key;
    return true;
}

// At the opening quote of a key: when it is, byte for byte, the key that the
// followed layout has next, takes it without scanning. That key has no byte
// that a text must escape, so these bytes followed by a quote are the whole
// text and read as themselves.
bool Parser::readExpectedKey(const Frame& frame, std::string_view& key) {
    if (frame.shape < 0) return false;
    const Shape& shape = shapes_[frames_.size() - 1][static_cast<std::size_t>(frame.shape)];
    std::size_t index = members_.size() - frame.start;
    if (index >= shape.keys.size() || !shape.plain[index]) return false;
    std::string_view expected = shape.keys[index];
    const char* body = p_ + 1;
    if (static_cast<std::size_t>(end_ - body) <= expected.size() || body[expected.size()] != '"' ||
        !sameBytes(body, expected.data(), expected.size())) {
        return false;
    }
    p_ = body + expected.size() + 1;
    key = expected;
    if (!shape.asIs[index]) ++notCanonical_;
    return true;
}

// At the opening quote of any other key: scans it, switches to another kept
// layout that the keys so far and this one fit, or else keeps a copy.
bool Parser::readOtherKey(Frame& frame, std::string_view& key) {
    RawText raw;
    if (!scanText(raw)) return false;
    if (frame.shape >= 0) {
        // Follow the remembered layouts while the keys repeat one of them.
        const auto& shapes = shapes_[frames_.size() - 1];
        std::size_t index = members_.size() - frame.start;
        std::string_view bytes(raw.first, static_cast<std::size_t>(raw.last - raw.first));
        const Shape& current = shapes[static_cast<std::size_t>(frame.shape)];
        if (raw.asIs && index < current.keys.size() && sameText(current.keys[index], bytes)) {
            key = current.keys[index];
        } else {
            frame.shape = -1;
            for (std::size_t s = 0; raw.asIs && s < shapes.size(); ++s) {
                const Shape& other = shapes[s];
                if (other.keys.size() > index && sameText(other.keys[index], bytes) &&
                    samePrefix(other, current, index)) {
                    frame.shape = static_cast<int>(s);
                    key = other.keys[index];
                    break;
                }
            }
        }
    }
    if (frame.shape < 0) key = keepText(raw);
    markUnlessQuotedAsIs(raw, key);
    return true;
}

bool Parser::readScalar(Value& out) {
    switch (*p_) {
        case '"': {
            RawText raw;
            if (!scanText(raw)) return false;
            std::string_view text = keepText(raw);
            markUnlessQuotedAsIs(raw, text);
            out = ValueAccess::stringView(text.data(), text.size());
            return true;
        }
        case 't':
            return readLiteral("true", Value::boolean(true), out);
        case 'f':
            return readLiteral("false", Value::boolean(false), out);
        case 'n':
            return readLiteral("null", Value(), out);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return readNumber(out);
        default:
            return fail(syntaxError(*p_, "looking for beginning of value"));
    }
}

bool Parser::readLiteral(std::string_view word, Value result, Value& out) {
    const char* p = p_ + 1;
    for (std::size_t i = 1; i < word.size(); ++i, ++p) {
        if (p == end_) return fail(endOfInput());
        if (*p != word[i]) {
            std::string context = "in literal ";
            context += word;
            context += " (expecting '";
            context += word[i];
            context += "')";
            return fail(syntaxError(*p, context));
        }
    }
    p_ = p;
    out = std::move(result);
    return true;
}

bool Parser::readNumber(Value& out) {
    const char* first = p_;
    const char* p = p_;
    bool negative = *p == '-';
    if (negative) {
        if (++p == end_) return fail(endOfInput());
        if (!isDigit(*p)) return fail(syntaxError(*p, "in numeric literal"));
    }
    // All the digits, whole and fraction, as one integer while they fit.
    std::uint64_t digitsValue = 0;
    const char* whole = p;
    if (*p == '0') {
        ++p;
    } else {
        for (; p != end_ && isDigit(*p); ++p) digitsValue = digitsValue * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    std::size_t wholeDigits = static_cast<std::size_t>(p - whole);
    std::size_t fractionDigits = 0;
    if (p != end_ && *p == '.') {
        if (++p == end_) return fail(endOfInput());
        if (!isDigit(*p)) return fail(syntaxError(*p, "after decimal point in numeric literal"));
        const char* fraction = p;
        for (; p != end_ && isDigit(*p); ++p) digitsValue = digitsValue * 10 + static_cast<std::uint64_t>(*p - '0');
        fractionDigits = static_cast<std::size_t>(p - fraction);
    }
    bool exponent = false;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        exponent = true;
        if (++p == end_) return fail(endOfInput());
        if (*p == '+' || *p == '-') {
            if (++p == end_) return fail(endOfInput());
        }
        if (!isDigit(*p)) return fail(syntaxError(*p, "in exponent of numeric literal"));
        while (p != end_ && isDigit(*p)) ++p;
    }
    p_ = p;

    if (exponent || wholeDigits + fractionDigits > 19 || digitsValue > twoTo53 || fractionDigits > 22) {
        convertNumber(first, p, negative, out);
        markUnlessWritten(first, p, out);
        return true;
    }
    // The digits and the power of ten are exact binary64 values, so one
    // correctly rounded division gives the nearest binary64 to the literal
    // (the exact case of the usual fast path; from_chars handles the rest).
    double d = static_cast<double>(digitsValue);
    if (fractionDigits > 0) d /= powersOfTen[fractionDigits];
    if (negative) d = -d;

    // A literal of at most 15 characters without exponent, trailing
    // fraction zero or value below 1e-6 is its own canonical text: its digits
    // are the shortest that read back (decimals of up to 15 significant
    // digits map to distinct binary64 values).
    std::size_t length = static_cast<std::size_t>(p - first);
    bool canonical = length <= ValueAccess::maxLiteral;
    if (canonical && fractionDigits > 0) {
        canonical = p[-1] != '0';
        if (canonical && *whole == '0') {
            const char* firstSignificant = whole + 2;
            while (*firstSignificant == '0') ++firstSignificant;
            canonical = firstSignificant - (whole + 2) <= 5;
        }
    }
    if (!canonical) {
        out = Value::number(d);
        markUnlessWritten(first, p, out);
        return true;
    }
    std::uint64_t codes = 0;
    for (const char* c = p; c != first;) {
        --c;
        std::uint64_t code = *c == '-'   ? ValueAccess::minusCode
                             : *c == '.' ? ValueAccess::pointCode
                                         : static_cast<std::uint64_t>(*c - '0' + 1);
        codes = (codes << 4) | code;
    }
    out = ValueAccess::numberWithLiteral(d, codes);
    return true;
}

// A literal that is not known to be canonical from its form alone (longer
// than 15 characters, an exponent, ...) may still be what the writer makes
// of it: a timestamp with microseconds often is. Comparing costs the
// writer's digit generation, so it waits until the record proves otherwise
// canonical (see recordKeepsText).
void Parser::markUnlessWritten(const char* first, const char* last, const Value& number) {
    if (!recordStillClean()) return;
    // Only a few per record: the list must not grow with the payload.
    if (number.isNumber() && undecided_.size() < maxUndecided) {
        undecided_.push_back({first, last, number.asNumber()});
        return;
    }
    ++notCanonical_;
}

// A key or text whose source is not the writer's quoting of its bytes. Most
// are told by their bytes alone; one with escapes (an escaped quote, say) or
// beyond ASCII is compared with the writer's quoting, while its record may
// still keep its text.
void Parser::markUnlessQuotedAsIs(const RawText& raw, std::string_view decoded) {
    if (!recordStillClean()) return;
    if (raw.asIs && writtenAsIs(raw.first, raw.last)) return;
    if (detail::quotedAs(decoded, {raw.first - 1, static_cast<std::size_t>(raw.last - raw.first) + 2})) return;
    ++notCanonical_;
}

bool Parser::recordKeepsText(const Frame& frame) {
    bool keep = notCanonical_ == frame.marks;
    for (std::size_t i = 0; keep && i < undecided_.size(); ++i) {
        const UndecidedNumber& n = undecided_[i];
        char text[detail::maxNumberText];
        const char* end = detail::writeJsonNumber(n.value, text);
        auto size = static_cast<std::size_t>(n.last - n.first);
        keep = static_cast<std::size_t>(end - text) == size && std::memcmp(text, n.first, size) == 0;
    }
    undecided_.clear();
    return keep;
}

void Parser::convertNumber(const char* first, const char* last, bool negative, Value& out) {
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc() && end == last) {
        out = Value::number(d);
        return;
    }
    // from_chars reports both ends of the range alike: a value too small to
    // represent becomes a zero of its sign, one too large is a failure.
    if (!roundsToInfinity(first, last)) {
        out = Value::number(negative ? -0.0 : 0.0);
        return;
    }
    if (!rangeError_) {
        std::string literal = "number ";
        literal.append(first, last);
        rangeError_ = Error{cannotUnmarshal(literal, "a number"), std::string(rangeErrorCode)};
    }
    out = Value();
}

// At the opening quote: checks the text and finds its end.
bool Parser::scanText(RawText& out) {
    const char* first = ++p_;
    const char* p = first;
    bool asIs = true;
    for (;;) {
        p = skipPlainText(p, end_);
        if (p == end_) return fail(endOfInput());
        auto c = static_cast<unsigned char>(*p);
        if (c == '"') break;
        if (c == '\\') {
            asIs = false;
            if (++p == end_) return fail(endOfInput());
            switch (*p) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    ++p;
                    continue;
                case 'u':
                    for (int i = 0; i < 4; ++i) {
                        if (++p == end_) return fail(endOfInput());
                        if (!isHex(*p)) return fail(syntaxError(*p, "in \\u hexadecimal character escape"));
                    }
                    ++p;
                    continue;
                default:
                    return fail(syntaxError(*p, "in string escape code"));
            }
        }
        if (c < 0x20) return fail(syntaxError(*p, "in string literal"));
        std::size_t n = common::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                                   reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
            asIs = false;
            ++p;
        } else {
            p += n;
        }
    }
    p_ = p + 1;
    out = RawText{first, p, asIs};
    return true;
}

// The text's bytes in the document's memory, decoded where needed.
std::string_view Parser::keepText(const RawText& raw) {
    if (!raw.asIs) return decodeText(raw.first, raw.last);
    auto size = static_cast<std::size_t>(raw.last - raw.first);
    if (size == 0) return {};
    auto* copy = static_cast<char*>(arena_.allocate(size, 1));
    std::memcpy(copy, raw.first, size);
    return {copy, size};
}

// Resolves the escapes of a checked text and replaces each byte that does
// not begin a valid UTF-8 sequence by U+FFFD.
std::string_view Parser::decodeText(const char* first, const char* last) {
    scratch_.clear();
    const char* p = first;
    while (p != last) {
        const char* run = p;
        while (p != last && !stringStops[static_cast<unsigned char>(*p)]) ++p;
        scratch_.append(run, p);
        if (p == last) break;
        if (*p != '\\') {
            std::size_t n = common::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                                       reinterpret_cast<const unsigned char*>(last));
            if (n == 0) {
                scratch_.append("\xEF\xBF\xBD");
                ++p;
            } else {
                scratch_.append(p, n);
                p += n;
            }
            continue;
        }
        char escape = p[1];
        p += 2;
        switch (escape) {
            case 'b':
                scratch_ += '\b';
                break;
            case 'f':
                scratch_ += '\f';
                break;
            case 'n':
                scratch_ += '\n';
                break;
            case 'r':
                scratch_ += '\r';
                break;
            case 't':
                scratch_ += '\t';
                break;
            case 'u': {
                std::uint32_t cp = hex4(p);
                p += 4;
                if (cp >= 0xD800 && cp < 0xE000) {
                    // Only a high surrogate followed at once by a low one makes
                    // a character; otherwise U+FFFD, and the escape that follows
                    // is read on its own.
                    if (cp < 0xDC00 && last - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        std::uint32_t low = hex4(p + 2);
                        if (low >= 0xDC00 && low < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            p += 6;
                            appendUtf8(scratch_, cp);
                            break;
                        }
                    }
                    cp = 0xFFFD;
                }
                appendUtf8(scratch_, cp);
                break;
            }
            default:  // '"', '\\', '/'
                scratch_ += escape;
                break;
        }
    }
    if (scratch_.empty()) return {};
    auto* copy = static_cast<char*>(arena_.allocate(scratch_.size(), 1));
    std::memcpy(copy, scratch_.data(), scratch_.size());
    return {copy, scratch_.size()};
}

Value Parser::closeArray(const Frame& frame) {
    std::size_t n = items_.size() - frame.start;
    auto* items = static_cast<Value*>(arena_.allocate(n * sizeof(Value), alignof(Value)));
    std::uninitialized_copy(items_.begin() + static_cast<std::ptrdiff_t>(frame.start), items_.end(), items);
    items_.resize(frame.start);
    return ValueAccess::arrayView(items, n);
}

Value Parser::closeObject(const Frame& frame) {
    std::size_t depth = frames_.size() - 1;
    const Member* entries = members_.data() + frame.start;
    std::size_t n = members_.size() - frame.start;
    const std::vector<std::uint32_t>* order = &order_;
    const Shape* matched = nullptr;
    if (frame.shape >= 0) {
        // The keys match the first n of the followed layout; take the layout
        // with exactly these keys, if one is kept.
        const auto& shapes = shapes_[depth];
        const Shape& followed = shapes[static_cast<std::size_t>(frame.shape)];
        for (std::size_t s = 0; s < shapes.size() && !matched; ++s) {
            std::size_t candidate = (static_cast<std::size_t>(frame.shape) + s) % shapes.size();
            const Shape& other = shapes[candidate];
            if (other.keys.size() == n && samePrefix(other, followed, n)) {
                matched = &other;
                lastShape_[depth] = static_cast<int>(candidate);
            }
        }
    }
    bool inOrder;
    if (matched) {
        order = &matched->order;
        inOrder = matched->inOrder;
    } else {
        inOrder = sortedOrder(entries, n, order_);
        if (depth < shapeDepths) {
            auto& shapes = shapes_[depth];
            std::size_t slot;
            if (shapes.size() < shapesPerDepth) {
                slot = shapes.size();
                shapes.emplace_back();
            } else {
                slot = nextVictim_[depth];
                nextVictim_[depth] = (nextVictim_[depth] + 1) % shapesPerDepth;
            }
            Shape* shape = &shapes[slot];
            lastShape_[depth] = static_cast<int>(slot);
            shape->keys.resize(n);
            shape->plain.resize(n);
            shape->asIs.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::string_view key = entries[i].key;
                shape->keys[i] = key;
                shape->plain[i] = needsNoEscape(key);
                // Followed keys are read as their bytes (see readExpectedKey).
                shape->asIs[i] = writtenAsIs(key.data(), key.data() + key.size()) ||
                                 detail::quotedAs(key, '"' + std::string(key) + '"');
            }
            shape->order = order_;
            shape->inOrder = inOrder;
        }
    }
    if (!inOrder) ++notCanonical_;
    // A record (the top-level object, or an object in the top-level list)
    // whose text is already canonical keeps a copy of it, so writing it is
    // one copy. Only records: a nested object's text is inside its record's,
    // and keeping every level would cost the square of the nesting.
    const bool keepText = recordAt(depth) && recordKeepsText(frame);
    std::size_t count = order->size();
    const std::size_t head = keepText ? sizeof(ValueAccess::CanonicalText) : 0;
    static_assert(sizeof(ValueAccess::CanonicalText) % alignof(Member) == 0);
    auto* block = static_cast<char*>(arena_.allocate(head + count * sizeof(Member), alignof(Member)));
    auto* members = reinterpret_cast<Member*>(block + head);
    for (std::size_t i = 0; i < count; ++i) new (members + i) Member(entries[(*order)[i]]);
    members_.resize(frame.start);
    if (!keepText) return ValueAccess::objectView(members, count);
    // p_ is just past the closing brace.
    auto size = static_cast<std::size_t>(p_ - frame.open);
    auto* text = static_cast<char*>(arena_.allocate(size, 1));
    std::memcpy(text, frame.open, size);
    new (block) ValueAccess::CanonicalText{text, size};
    return ValueAccess::recordView(members, count);
}

}  // namespace

std::string cannotUnmarshal(std::string_view found, std::string_view target) {
    std::string message = "json: cannot unmarshal ";
    message += found;
    message += " into ";
    message += target;
    return message;
}

Result<Document> Document::parse(std::string_view text) {
    Document doc;
    doc.arena_ = Arena(text.size());
    Parser parser(text.data(), text.size(), doc.arena_);
    auto root = parser.run();
    if (!root) return std::move(root).error();
    doc.root_ = std::move(*root);
    return doc;
}

}  // namespace json
