// Content codings through zlib. The counting pass inflates into a scratch
// buffer of its thread, so a decoder holds only zlib's own state (about
// 40 KiB, and a 64 KiB buffer between stacked codings) however large the
// body turns out to be.
#include "net/content_coding.hpp"

#include <boost/beast/core/string.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "net/http_text.hpp"

namespace net {

namespace {

using boost::beast::iequals;

constexpr std::size_t scratchBytes = 64 * 1024;

}  // namespace

std::optional<ContentCodings> contentCodingsOf(const std::vector<std::pair<std::string, std::string>>& headers) {
    ContentCodings found;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "Content-Encoding")) continue;
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view element = trimHttpBlanks(rest.substr(0, comma));
            if (!element.empty() && !iequals(element, "identity")) {
                if (iequals(element, "gzip") || iequals(element, "x-gzip")) found.push_back(ContentCoding::gzip);
                else if (iequals(element, "deflate"))
                    found.push_back(ContentCoding::deflate);
                else
                    return std::nullopt;
                if (found.size() > maxStackedCodings) return std::nullopt;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return found;
}

// One zlib stream, undoing one coding. Between two steps its output waits in
// a buffer of its own; the last step writes where the sink says.
struct ContentDecoder::Stage {
    z_stream z{};
    ContentCoding coding = ContentCoding::gzip;
    bool open = false;
    bool ended = false;          // the stream (gzip member) it reads is complete
    std::uint64_t produced = 0;  // bytes it has decoded so far
    std::unique_ptr<char[]> buffer;
    ~Stage() {
        if (open) inflateEnd(&z);
    }
    const char* prefix() const { return coding == ContentCoding::gzip ? "gzip: " : "zlib: "; }
    // Another gzip member may follow the one that ended (as `cat a.gz b.gz`
    // makes); a zlib stream has nothing after its end.
    bool restart() {
        if (coding != ContentCoding::gzip) return false;
        ended = false;
        return inflateReset(&z) == Z_OK;
    }
};

ContentDecoder::ContentDecoder(const ContentCodings& codings, std::uint64_t limit) : limit_(limit) {
    // The coding applied last is undone first.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        auto stage = std::make_unique<Stage>();
        stage->coding = *it;
        // 16 + 15: a gzip wrapper; 15: a zlib wrapper; both with the largest window.
        const int windowBits = *it == ContentCoding::gzip ? 16 + MAX_WBITS : MAX_WBITS;
        if (inflateInit2(&stage->z, windowBits) != Z_OK) {
            fail("zlib: out of memory");
            return;
        }
        stage->open = true;
        if (it + 1 != codings.rend()) stage->buffer = std::make_unique<char[]>(scratchBytes);
        stages_.push_back(std::move(stage));
    }
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Status ContentDecoder::fail(std::string text) {
    error_ = std::move(text);
    status_ = Status::corrupt;
    return status_;
}

ContentDecoder::Status ContentDecoder::inflateSome(std::size_t step, std::string_view encoded, Sink& sink) {
    thread_local std::array<char, scratchBytes> scratch;
    if (status_ != Status::more || encoded.empty()) return status_;
    Stage& stage = *stages_[step];
    const bool last = step + 1 == stages_.size();
    z_stream& z = stage.z;
    if (stage.ended && !stage.restart())
        return fail(stage.coding == ContentCoding::gzip ? "gzip: invalid header"
                                                        : "zlib: data after the end of the stream");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z.avail_in = static_cast<uInt>(encoded.size());
    for (;;) {
        char* out = !last ? stage.buffer.get() : sink.keep ? sink.out : scratch.data();
        const std::size_t outSize = !last       ? scratchBytes
                                    : sink.keep ? std::min<std::size_t>(sink.room, 1u << 30)
                                                : scratch.size();
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = static_cast<uInt>(outSize);
        const int ret = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = outSize - z.avail_out;
        stage.produced += produced;
        if (stage.produced > limit_) return status_ = Status::tooLarge;
        if (!last) {
            if (produced > 0 && inflateSome(step + 1, {out, produced}, sink) != Status::more) return status_;
        } else {
            decoded_ += produced;
            if (sink.keep) {
                sink.out += produced;
                sink.room -= produced;
            }
        }
        if (ret == Z_STREAM_END) {
            stage.ended = true;
            if (z.avail_in == 0) return status_;
            if (!stage.restart()) return fail(std::string(stage.prefix()) + "data after the end of the stream");
            continue;
        }
        if (ret == Z_OK) {
            if (z.avail_in == 0 && z.avail_out != 0) return status_;
            continue;
        }
        if (ret == Z_BUF_ERROR) return status_;  // every input byte taken, no output pending
        return fail(std::string(stage.prefix()) + (z.msg != nullptr ? z.msg : "corrupt input"));
    }
}

ContentDecoder::Status ContentDecoder::feedInto(std::string_view encoded, Sink& sink) {
    // zlib counts input in 32 bits: large pieces go in slices.
    while (!encoded.empty() && status_ == Status::more) {
        const std::size_t piece = std::min<std::size_t>(encoded.size(), 1u << 30);
        inflateSome(0, encoded.substr(0, piece), sink);
        encoded.remove_prefix(piece);
    }
    return status_;
}

ContentDecoder::Status ContentDecoder::feed(std::string_view encoded) {
    Sink counting;
    return feedInto(encoded, counting);
}

ContentDecoder::Status ContentDecoder::finish() {
    if (status_ != Status::more) return status_;
    for (const auto& stage : stages_)
        if (!stage->ended) return fail("unexpected EOF");
    return status_ = Status::done;
}

std::string inflateKnownSize(const ContentCodings& codings, std::string_view encoded, std::uint64_t decodedSize) {
    std::string out;
    out.resize(decodedSize);
    // The output's own size bounds the last step; a step between may be
    // larger than the body (a stored or tiny stream).
    ContentDecoder decoder(codings, std::numeric_limits<std::uint64_t>::max());
    ContentDecoder::Sink sink{out.data(), out.size(), true};
    decoder.feedInto(encoded, sink);
    out.resize(decoder.decoded_);
    return out;
}

}  // namespace net
