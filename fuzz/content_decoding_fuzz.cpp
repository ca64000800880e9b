// libFuzzer target for request body decoding: arbitrary bytes taken as a
// gzip or zlib stream, or the two stacked (chosen by the first byte, which
// also sets the piece size), counted in pieces as a body arrives and, when it
// fits, inflated at its counted size. The same bytes are also compressed
// and must decode back to themselves. Checks that both passes agree and the
// bound holds.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/content_coding.hpp"

namespace {

constexpr std::uint64_t limit = 1 << 20;

void check(bool ok) {
    if (!ok) std::abort();
}

net::ContentDecoder::Status count(const net::ContentCodings& codings, std::string_view encoded, std::size_t piece,
                                  std::uint64_t& decoded) {
    net::ContentDecoder decoder(codings, limit);
    auto status = net::ContentDecoder::Status::more;
    for (std::size_t at = 0; at < encoded.size() && status == net::ContentDecoder::Status::more; at += piece)
        status = decoder.feed(encoded.substr(at, piece));
    if (status == net::ContentDecoder::Status::more) status = decoder.finish();
    check(status != net::ContentDecoder::Status::more);
    check(status != net::ContentDecoder::Status::corrupt || !decoder.errorText().empty());
    decoded = decoder.decodedSize();
    return status;
}

std::string compress(std::string_view text, int windowBits) {
    z_stream z{};
    check(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    check(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using net::ContentCoding;
    static const net::ContentCodings choices[] = {{ContentCoding::deflate},
                                                  {ContentCoding::gzip},
                                                  {ContentCoding::gzip, ContentCoding::deflate},
                                                  {ContentCoding::deflate, ContentCoding::gzip}};
    const net::ContentCodings& codings = choices[data[0] & 3];
    const std::size_t piece = 1 + (data[0] >> 2);
    const std::string_view encoded(reinterpret_cast<const char*>(data + 1), size - 1);

    std::uint64_t inPieces = 0, whole = 0;
    const auto status = count(codings, encoded, piece, inPieces);
    check(count(codings, encoded, encoded.size() + 1, whole) == status);
    if (status == net::ContentDecoder::Status::done) {
        check(inPieces == whole && inPieces <= limit);
        check(net::inflateKnownSize(codings, encoded, inPieces).size() == inPieces);
    }
    if (status == net::ContentDecoder::Status::tooLarge) check(inPieces > limit || codings.size() > 1);

    std::string packed(encoded);
    for (ContentCoding coding : codings)
        packed = compress(packed, coding == ContentCoding::gzip ? 16 + MAX_WBITS : MAX_WBITS);
    std::uint64_t n = 0;
    check(count(codings, packed, piece, n) == net::ContentDecoder::Status::done && n == encoded.size());
    check(net::inflateKnownSize(codings, packed, n) == encoded);
    return 0;
}
