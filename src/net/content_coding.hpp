// Request bodies sent with a Content-Encoding: which codings a request names,
// and inflating gzip and zlib ("deflate") streams, stacked or not, under a
// size bound. A body
// is decoded in two passes: while it arrives, a counting pass that keeps no
// output (so a small body that would inflate past the bound is refused after
// a few milliseconds and little memory), then, once it is whole and known to
// fit, one pass into a string of exactly the decoded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

enum class ContentCoding { gzip, deflate };
// The codings a body went through, in the order they were applied; empty for
// a body sent as it is.
using ContentCodings = std::vector<ContentCoding>;

// Codings stacked on one body beyond this many are refused: each one costs a
// zlib stream (about 40 KiB) and a buffer, and no sender stacks more.
constexpr std::size_t maxStackedCodings = 4;

// The codings named by every Content-Encoding field together, in order.
// Names are case-insensitive; "identity" and empty list elements add
// nothing. nullopt when a name is not known (or past maxStackedCodings).
std::optional<ContentCodings> contentCodingsOf(const std::vector<std::pair<std::string, std::string>>& headers);

class ContentDecoder {
public:
    enum class Status { more, done, tooLarge, corrupt };

    // `limit`: the most decoded bytes accepted, also at each step of
    // stacked codings. `codings`: at least one.
    ContentDecoder(const ContentCodings& codings, std::uint64_t limit);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Counting pass: feeds the next encoded bytes and counts what they
    // decode to, without keeping it. Once the result is tooLarge or corrupt
    // it stays so.
    Status feed(std::string_view encoded);
    // The end of the encoded bytes: done, or corrupt when the stream stopped
    // short.
    Status finish();

    std::uint64_t decodedSize() const { return decoded_; }
    // Why the stream is corrupt, as a body read error ("gzip: invalid header").
    const std::string& errorText() const { return error_; }

private:
    // Where the last step's output goes: counted only, or kept in place.
    struct Sink {
        char* out = nullptr;
        std::size_t room = 0;
        bool keep = false;
    };
    struct Stage;
    // Inflates `encoded` at step `step` (0 undoes the coding applied last),
    // passing what it produces on to the next step or to `sink`.
    Status inflateSome(std::size_t step, std::string_view encoded, Sink& sink);
    Status feedInto(std::string_view encoded, Sink& sink);
    Status fail(std::string text);

    std::vector<std::unique_ptr<Stage>> stages_;
    std::uint64_t limit_;
    std::uint64_t decoded_ = 0;
    Status status_ = Status::more;
    std::string error_;
    friend std::string inflateKnownSize(const ContentCodings&, std::string_view, std::uint64_t);
};

// The decoded body of `encoded`, whose counting pass gave `decodedSize`
// (and no error): one allocation of exactly that size.
std::string inflateKnownSize(const ContentCodings& codings, std::string_view encoded, std::uint64_t decodedSize);

}  // namespace net
