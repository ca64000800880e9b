// Request bodies sent with a Content-Encoding: which coding a request names,
// and inflating gzip and zlib ("deflate") streams under a size bound. A body
// is decoded in two passes: while it arrives, a counting pass that keeps no
// output (so a small body that would inflate past the bound is refused after
// a few milliseconds and little memory), then, once it is whole and known to
// fit, one pass into a string of exactly the decoded size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

enum class ContentCoding { none, gzip, deflate, unsupported };

// The coding named by every Content-Encoding field together. Names are
// case-insensitive; "identity" and empty list elements add nothing. More
// than one real coding, or a name not known, is `unsupported`.
ContentCoding contentCodingOf(const std::vector<std::pair<std::string, std::string>>& headers);

class ContentDecoder {
public:
    enum class Status { more, done, tooLarge, corrupt };

    // `limit`: the most decoded bytes accepted. `coding` is gzip or deflate.
    ContentDecoder(ContentCoding coding, std::uint64_t limit);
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
    Status inflateSome(std::string_view encoded, char* out, std::size_t outSize, bool keep);
    bool restart();
    Status fail(std::string text);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    ContentCoding coding_;
    std::uint64_t limit_;
    std::uint64_t decoded_ = 0;
    bool ended_ = false;  // the last stream (gzip member) is complete
    Status status_ = Status::more;
    std::string error_;
    friend std::string inflateKnownSize(ContentCoding, std::string_view, std::uint64_t);
};

// The decoded body of `encoded`, whose counting pass gave `decodedSize`
// (and no error): one allocation of exactly that size.
std::string inflateKnownSize(ContentCoding coding, std::string_view encoded, std::uint64_t decodedSize);

}  // namespace net
