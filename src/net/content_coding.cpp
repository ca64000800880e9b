// Content codings through zlib. The counting pass inflates into a scratch
// buffer of its thread, so a decoder holds only zlib's own state (about
// 40 KiB) however large the body turns out to be.
#include "net/content_coding.hpp"

#include <boost/beast/core/string.hpp>
#include <zlib.h>

#include <array>
#include <algorithm>

#include "net/http_text.hpp"

namespace net {

namespace {

using boost::beast::iequals;

constexpr std::size_t scratchBytes = 64 * 1024;

}  // namespace

ContentCoding contentCodingOf(const std::vector<std::pair<std::string, std::string>>& headers) {
    ContentCoding found = ContentCoding::none;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "Content-Encoding")) continue;
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view element = trimHttpBlanks(rest.substr(0, comma));
            if (!element.empty() && !iequals(element, "identity")) {
                ContentCoding coding = ContentCoding::unsupported;
                if (iequals(element, "gzip") || iequals(element, "x-gzip")) coding = ContentCoding::gzip;
                else if (iequals(element, "deflate"))
                    coding = ContentCoding::deflate;
                // A second real coding would need the body decoded twice
                // over; no sender does that, so it is refused like an
                // unknown one.
                if (coding == ContentCoding::unsupported || found != ContentCoding::none)
                    return ContentCoding::unsupported;
                found = coding;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return found;
}

struct ContentDecoder::Stream {
    z_stream z{};
    bool open = false;
    ~Stream() {
        if (open) inflateEnd(&z);
    }
};

ContentDecoder::ContentDecoder(ContentCoding coding, std::uint64_t limit)
    : stream_(std::make_unique<Stream>()), coding_(coding), limit_(limit) {
    // 16 + 15: a gzip wrapper; 15: a zlib wrapper; both with the largest window.
    const int windowBits = coding == ContentCoding::gzip ? 16 + MAX_WBITS : MAX_WBITS;
    if (inflateInit2(&stream_->z, windowBits) != Z_OK) {
        status_ = Status::corrupt;
        error_ = "zlib: out of memory";
        return;
    }
    stream_->open = true;
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Status ContentDecoder::fail(std::string text) {
    error_ = std::move(text);
    status_ = Status::corrupt;
    return status_;
}

// Another gzip member may follow the one that ended (as `cat a.gz b.gz`
// makes); a zlib stream has nothing after its end.
bool ContentDecoder::restart() {
    if (coding_ != ContentCoding::gzip) return false;
    ended_ = false;
    return inflateReset(&stream_->z) == Z_OK;
}

ContentDecoder::Status ContentDecoder::inflateSome(std::string_view encoded, char* out, std::size_t outSize,
                                                   bool keep) {
    if (status_ != Status::more) return status_;
    z_stream& z = stream_->z;
    if (encoded.empty()) return status_;
    if (ended_ && !restart())
        return fail(coding_ == ContentCoding::gzip ? "gzip: invalid header" : "zlib: data after the end of the stream");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z.avail_in = static_cast<uInt>(encoded.size());
    const char* prefix = coding_ == ContentCoding::gzip ? "gzip: " : "zlib: ";
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = static_cast<uInt>(outSize);
        const int ret = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = outSize - z.avail_out;
        decoded_ += produced;
        if (decoded_ > limit_) return status_ = Status::tooLarge;
        if (keep) {
            out += produced;
            outSize -= produced;
        }
        if (ret == Z_STREAM_END) {
            ended_ = true;
            if (z.avail_in == 0) return status_;
            if (!restart()) return fail(std::string(prefix) + "data after the end of the stream");
            continue;
        }
        if (ret == Z_OK) {
            if (z.avail_in == 0 && z.avail_out != 0) return status_;
            continue;
        }
        if (ret == Z_BUF_ERROR) return status_;  // every input byte taken, no output pending
        return fail(std::string(prefix) + (z.msg != nullptr ? z.msg : "corrupt input"));
    }
}

ContentDecoder::Status ContentDecoder::feed(std::string_view encoded) {
    thread_local std::array<char, scratchBytes> scratch;
    // zlib counts input in 32 bits: large pieces go in slices.
    while (!encoded.empty() && status_ == Status::more) {
        const std::size_t piece = std::min<std::size_t>(encoded.size(), 1u << 30);
        inflateSome(encoded.substr(0, piece), scratch.data(), scratch.size(), false);
        encoded.remove_prefix(piece);
    }
    return status_;
}

ContentDecoder::Status ContentDecoder::finish() {
    if (status_ != Status::more) return status_;
    if (!ended_) return fail("unexpected EOF");
    return status_ = Status::done;
}

std::string inflateKnownSize(ContentCoding coding, std::string_view encoded, std::uint64_t decodedSize) {
    std::string out;
    out.resize(decodedSize);
    ContentDecoder decoder(coding, decodedSize);
    std::size_t written = 0;
    while (!encoded.empty() && decoder.status_ == ContentDecoder::Status::more) {
        const std::size_t piece = std::min<std::size_t>(encoded.size(), 1u << 30);
        const std::uint64_t before = decoder.decoded_;
        decoder.inflateSome(encoded.substr(0, piece), out.data() + written,
                            std::min<std::size_t>(out.size() - written, 1u << 30), true);
        written += decoder.decoded_ - before;
        encoded.remove_prefix(piece);
    }
    out.resize(written);
    return out;
}

}  // namespace net
