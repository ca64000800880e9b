// Both forms share one walk of the value with an explicit stack (documents
// may nest 10000 deep) and differ only in their tokens; they write into a
// local buffer with one room check per token, and copy runs of bytes that
// need no escape with one memcpy.
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text.hpp"
#include "json/number_text.hpp"
#include "json/value_access.hpp"

namespace json {

namespace {

// What the JSON text writer does with each byte: 0 copy, 1 a short escape
// or \u00XX, 2 look at the UTF-8 sequence it begins.
constexpr std::array<std::uint8_t, 256> escapeClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}();

// Advances over bytes that are copied unchanged, eight at a time where it can
// (see skipPlainText in the reader for the trick; here '<', '>' and '&' stop
// the scan too).
inline std::uint64_t verbatimFlags(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (((w ^ (ones * '"')) - ones) | ((w ^ (ones * '\\')) - ones) | ((w ^ (ones * '<')) - ones) |
            ((w ^ (ones * '>')) - ones) | ((w ^ (ones * '&')) - ones) | (w - ones * 0x20) | w) &
           highs;
}

inline const char* skipVerbatim(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        if (end - p >= 8) {
            while (end - p >= 8) {
                if (std::uint64_t flags = verbatimFlags(p)) return p + (std::countr_zero(flags) >> 3);
                p += 8;
            }
            // The last word overlaps bytes already found clean, so its lowest
            // flag, if any, is in the rest.
            if (p == end) return p;
            const char* last = end - 8;
            std::uint64_t flags = verbatimFlags(last);
            return flags ? last + (std::countr_zero(flags) >> 3) : end;
        }
    }
    while (p != end && escapeClass[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

// Output under construction: a buffer on the stack that moves to the heap
// only for a large value, filled through raw pointers after one room check
// per token, and appended to the caller's string once at the end.
class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // A pointer with room for n bytes; hand the end of what was written to commit.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
        return p_;
    }
    void commit(char* end) { p_ = end; }
    void put(char c) {
        char* q = room(1);
        *q = c;
        p_ = q + 1;
    }
    void put(std::string_view s) {
        char* q = room(s.size());
        if (!s.empty()) std::memcpy(q, s.data(), s.size());
        p_ = q + s.size();
    }
    void appendTo(std::string& out) const { out.append(begin_, static_cast<std::size_t>(p_ - begin_)); }
    std::string_view written() const { return {begin_, static_cast<std::size_t>(p_ - begin_)}; }

private:
    void grow(std::size_t n) {
        std::size_t used = static_cast<std::size_t>(p_ - begin_);
        std::size_t capacity = std::max(2 * static_cast<std::size_t>(end_ - begin_), used + n);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(bigger.get(), begin_, used);
        heap_ = std::move(bigger);
        begin_ = heap_.get();
        p_ = begin_ + used;
        end_ = begin_ + capacity;
    }

    char inline_[4096];
    std::unique_ptr<char[]> heap_;
    char* begin_ = inline_;
    char* p_ = inline_;
    char* end_ = inline_ + sizeof inline_;
};

void putQuoted(std::string_view s, Sink& sink) {
    static constexpr char hex[] = "0123456789abcdef";
    // Every input byte takes at most six output bytes (\u00XX, \ufffd).
    char* q = sink.room(6 * s.size() + 2);
    *q++ = '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p != end) {
        const char* run = p;
        p = skipVerbatim(p, end);
        std::memcpy(q, run, static_cast<std::size_t>(p - run));
        q += p - run;
        if (p == end) break;
        auto c = static_cast<unsigned char>(*p);
        if (escapeClass[c] == 1) {
            *q++ = '\\';
            switch (c) {
                case '"':
                    *q++ = '"';
                    break;
                case '\\':
                    *q++ = '\\';
                    break;
                case '\b':
                    *q++ = 'b';
                    break;
                case '\f':
                    *q++ = 'f';
                    break;
                case '\n':
                    *q++ = 'n';
                    break;
                case '\r':
                    *q++ = 'r';
                    break;
                case '\t':
                    *q++ = 't';
                    break;
                default:  // other controls, '<', '>', '&'
                    std::memcpy(q, "u00", 3);
                    q[3] = hex[c >> 4];
                    q[4] = hex[c & 0xF];
                    q += 5;
                    break;
            }
            ++p;
            continue;
        }
        std::size_t n = common::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                                   reinterpret_cast<const unsigned char*>(end));
        if (n == 0) {
            std::memcpy(q, "\\ufffd", 6);
            q += 6;
            ++p;
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                   (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
            // U+2028 and U+2029 end lines in JavaScript.
            std::memcpy(q, static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
            q += 6;
            p += 3;
        } else {
            std::memcpy(q, p, n);
            q += n;
            p += n;
        }
    }
    *q++ = '"';
    sink.commit(q);
}

void putJsonNumber(const Value& v, Sink& sink) {
    static constexpr char literalChars[16] = {'?', '0', '1', '2', '3', '4', '5', '6',
                                              '7', '8', '9', '.', '-', '?', '?', '?'};
    char* q = sink.room(detail::maxNumberText);
    std::uint64_t codes = detail::ValueAccess::literalCodes(v);
    if (codes != 0) {
        for (; codes != 0; codes >>= 4) *q++ = literalChars[codes & 0xF];
        sink.commit(q);
        return;
    }
    sink.commit(detail::writeJsonNumber(v.asNumber(), q));
}

std::string unsupported(double v) {
    std::string message = "json: unsupported value: ";
    if (std::isnan(v)) {
        message += "NaN";
    } else {
        message += v > 0 ? "+Inf" : "-Inf";
    }
    return message;
}

// The stack of open lists and objects of a walk. The first levels live in
// the object itself, so a record of ordinary depth costs no allocation.
class WalkStack {
public:
    struct Frame {
        const Value* items;
        const Member* members;
        std::size_t next;
        std::size_t size;
        bool object;
    };

    bool empty() const { return depth_ == 0; }
    Frame& top() { return depth_ <= inlineFrames ? inline_[depth_ - 1] : overflow_[depth_ - inlineFrames - 1]; }
    void push(const Frame& f) {
        if (depth_ < inlineFrames) {
            inline_[depth_] = f;
        } else {
            overflow_.push_back(f);
        }
        ++depth_;
    }
    void pop() {
        if (depth_ > inlineFrames) overflow_.pop_back();
        --depth_;
    }

private:
    static constexpr std::size_t inlineFrames = 16;
    std::array<Frame, inlineFrames> inline_;
    std::vector<Frame> overflow_;
    std::size_t depth_ = 0;
};

// The canonical JSON form: how a scalar, a list or an object opens, what
// separates items, how a member's key is written and how a list or object
// closes. open() is false for a number that is not finite.
struct CanonicalForm {
    static bool open(const Value& v, Sink& out, WalkStack& stack) {
        switch (v.kind()) {
            case Kind::Null:
                out.put("null");
                return true;
            case Kind::Bool:
                out.put(v.asBool() ? "true" : "false");
                return true;
            case Kind::Number:
                if (!std::isfinite(v.asNumber())) return false;
                putJsonNumber(v, out);
                return true;
            case Kind::String:
                putQuoted(v.asString(), out);
                return true;
            case Kind::Array: {
                auto items = v.items();
                out.put('[');
                stack.push({items.data(), nullptr, 0, items.size(), false});
                return true;
            }
            case Kind::Object: {
                if (auto text = detail::ValueAccess::canonicalText(v); !text.empty()) {
                    out.put(text);
                    return true;
                }
                auto members = v.members();
                out.put('{');
                stack.push({nullptr, members.data(), 0, members.size(), true});
                return true;
            }
        }
        return true;
    }
    static constexpr char separator = ',';
    static void key(std::string_view k, Sink& out) { putQuoted(k, out); }
    static char close(bool object) { return object ? '}' : ']'; }
};

// The text form, which has no failure.
struct TextForm {
    static bool open(const Value& v, Sink& out, WalkStack& stack) {
        switch (v.kind()) {
            case Kind::Null:
                out.put("<nil>");
                return true;
            case Kind::Bool:
                out.put(v.asBool() ? "true" : "false");
                return true;
            case Kind::Number:
                out.commit(detail::writeNumberText(v.asNumber(), out.room(detail::maxNumberText)));
                return true;
            case Kind::String:
                out.put(v.asString());
                return true;
            case Kind::Array: {
                auto items = v.items();
                out.put('[');
                stack.push({items.data(), nullptr, 0, items.size(), false});
                return true;
            }
            case Kind::Object: {
                auto members = v.members();
                out.put("map[");
                stack.push({nullptr, members.data(), 0, members.size(), true});
                return true;
            }
        }
        return true;
    }
    static constexpr char separator = ' ';
    static void key(std::string_view k, Sink& out) { out.put(k); }
    static char close(bool) { return ']'; }
};

// Writes v in `Form`, depth first without recursion (nesting is bounded only
// by the decoder's 10000 levels). Returns the value that could not be
// written (a number that is not finite), or nullptr.
template <class Form>
const Value* walk(const Value& v, Sink& sink) {
    WalkStack stack;
    const Value* current = &v;
    for (;;) {
        if (!Form::open(*current, sink, stack)) return current;
        // Close what is finished and find the next value to write.
        current = nullptr;
        while (!stack.empty()) {
            auto& frame = stack.top();
            if (frame.next == frame.size) {
                sink.put(Form::close(frame.object));
                stack.pop();
                continue;
            }
            if (frame.next > 0) sink.put(Form::separator);
            if (frame.object) {
                const Member& m = frame.members[frame.next];
                Form::key(m.key, sink);
                sink.put(':');
                current = &m.value;
            } else {
                current = &frame.items[frame.next];
            }
            ++frame.next;
            break;
        }
        if (!current) return nullptr;
    }
}

}  // namespace

bool detail::quotedAs(std::string_view text, std::string_view quoted) {
    Sink sink;
    putQuoted(text, sink);
    return sink.written() == quoted;
}

common::Result<void> writeCanonical(const Value& v, std::string& out) {
    // A record read from canonical text is that text: one copy, no walk.
    if (auto text = detail::ValueAccess::canonicalText(v); !text.empty()) {
        out.append(text);
        return {};
    }
    Sink sink;
    if (const Value* bad = walk<CanonicalForm>(v, sink)) return common::makeError(unsupported(bad->asNumber()));
    sink.appendTo(out);
    return {};
}

void appendTextForm(const Value& v, std::string& out) {
    Sink sink;
    (void)walk<TextForm>(v, sink);
    sink.appendTo(out);
}

std::string textForm(const Value& v) {
    std::string out;
    appendTextForm(v, out);
    return out;
}

}  // namespace json
