// libFuzzer target for request body decoding: arbitrary bytes taken as a
// gzip or zlib stream (chosen by the first byte, which also sets the piece
// size), counted in pieces as a body arrives and, when it fits, inflated at
// its counted size. The same bytes are also compressed and must decode back
// to themselves. Checks that both passes agree and the bound holds.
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

net::ContentDecoder::Status count(net::ContentCoding coding, std::string_view encoded, std::size_t piece,
                                  std::uint64_t& decoded) {
    net::ContentDecoder decoder(coding, limit);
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
    const auto coding = data[0] & 1 ? net::ContentCoding::gzip : net::ContentCoding::deflate;
    const std::size_t piece = 1 + (data[0] >> 1);
    const std::string_view encoded(reinterpret_cast<const char*>(data + 1), size - 1);

    std::uint64_t inPieces = 0, whole = 0;
    const auto status = count(coding, encoded, piece, inPieces);
    check(count(coding, encoded, encoded.size() + 1, whole) == status);
    if (status == net::ContentDecoder::Status::done) {
        check(inPieces == whole && inPieces <= limit);
        check(net::inflateKnownSize(coding, encoded, inPieces).size() == inPieces);
    }
    if (status == net::ContentDecoder::Status::tooLarge) check(inPieces > limit);

    const std::string packed = compress(encoded, coding == net::ContentCoding::gzip ? 16 + MAX_WBITS : MAX_WBITS);
    std::uint64_t n = 0;
    check(count(coding, packed, piece, n) == net::ContentDecoder::Status::done && n == encoded.size());
    check(net::inflateKnownSize(coding, packed, n) == encoded);
    return 0;
}
