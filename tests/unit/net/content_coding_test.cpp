// Content codings: which codings a request's fields name, and the two-pass
// inflation (count, then exact) against zlib's own encoder, fed whole and
// split at every byte, stacked, under the size bound, corrupt and truncated.
#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <string>

#include "net/content_coding.hpp"

namespace net {
namespace {

// `text` encoded by zlib: a gzip member (gzip) or a zlib stream (deflate).
std::string encode(ContentCoding coding, const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
    // The zeroed struct leaves the allocator fields null, which makes zlib use its default
    // allocator; deflateInit2 reads them, so they must be set before the call.
    z_stream z{};
    // Adding 16 asks zlib for a gzip header and trailer in place of the zlib ones; the window size
    // is the same for both.
    const int windowBits = coding == ContentCoding::gzip ? 16 + MAX_WBITS : MAX_WBITS;
    // EXPECT is used throughout this helper because the ASSERT macros return without a value,
    // which a function returning a string does not allow.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for a single deflate call, so the one Z_FINISH below
    // can complete the stream without growing the buffer. It has to follow the initialisation, as
    // the bound depends on the chosen settings.
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused end of the buffer; left in place, those zero bytes would count as
    // garbage after the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The body stays empty unless the status is done, so a test can compare it in the failing cases
// too.
struct Decoded {
    ContentDecoder::Status status;
    std::string body;  // when done
    std::string error;
};

// Both passes as the server runs them, the encoded bytes fed in pieces of
// `piece` bytes (0: whole).
Decoded decode(const ContentCodings& codings, const std::string& encoded, std::uint64_t limit, std::size_t piece = 0) {
    // The first pass only counts: it applies the limit and finds the decoded size, which the
    // second pass relies on.
    ContentDecoder counter(codings, limit);
    ContentDecoder::Status status = ContentDecoder::Status::more;
    // Feeding ends at the first status other than `more`. For garbage after a stream to be noticed
    // at one byte per piece, feed must still answer `more` when the stream itself is complete.
    for (std::size_t at = 0; at < encoded.size() && status == ContentDecoder::Status::more;) {
        // The last piece is cut to what is left: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
        const std::size_t n = piece == 0 ? encoded.size() : std::min(piece, encoded.size() - at);
        status = counter.feed(std::string_view(encoded).substr(at, n));
        at += n;
    }
    // Only finish can tell a complete body from one that merely stopped arriving. An empty input
    // skips the loop and is judged here as well.
    if (status == ContentDecoder::Status::more) status = counter.finish();
    Decoded d{status, {}, counter.errorText()};
    // The second pass gets all encoded bytes at once, however they were split for counting, and
    // runs only after `done`, when decodedSize is the size of the complete body.
    if (status == ContentDecoder::Status::done) d.body = inflateKnownSize(codings, encoded, counter.decodedSize());
    return d;
}

// Gives 48,670 bytes of similar but varying records, more than deflate's 32 KiB window. The text
// has no outer brackets and ends in a comma; the decoder deals in bytes, so it need not be valid
// JSON.
std::string sampleText() {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "{\"ident\":\"" + std::to_string(i * 7919 % 1000) + "\",\"v\":" + std::to_string(i) + "},";
    return text;
}

TEST(ContentCodingOf, NamesFromEveryField) {
    using H = std::vector<std::pair<std::string, std::string>>;
    constexpr auto gzip = ContentCoding::gzip, deflate = ContentCoding::deflate;
    struct Case {
        const char* name;
        H headers;
        std::optional<ContentCodings> expected;  // nullopt: refused
    };
    // An empty list means there is nothing to undo, which is different from nullopt, a refusal.
    // `identity` and empty list entries vanish, names match in any letter case, and repeated
    // fields are joined in order. Four codings are accepted and a fifth is refused. One unknown
    // name refuses the request even if the others are known.
    const Case cases[] = {
        {"no field", {{"Content-Type", "application/json"}}, ContentCodings{}},
        {"identity", {{"Content-Encoding", "identity"}}, ContentCodings{}},
        {"empty value", {{"Content-Encoding", ""}}, ContentCodings{}},
        {"gzip", {{"Content-Encoding", "gzip"}}, ContentCodings{gzip}},
        {"x-gzip, any case", {{"content-encoding", "X-GZip"}}, ContentCodings{gzip}},
        {"deflate with blanks", {{"Content-Encoding", " \tDeflate "}}, ContentCodings{deflate}},
        {"identity around gzip", {{"Content-Encoding", "identity, gzip,,identity"}}, ContentCodings{gzip}},
        {"two codings, in the order applied", {{"Content-Encoding", "deflate, gzip"}}, ContentCodings{deflate, gzip}},
        {"two fields", {{"Content-Encoding", "gzip"}, {"Content-Encoding", "deflate"}}, ContentCodings{gzip, deflate}},
        {"as many as taken", {{"Content-Encoding", "gzip, gzip, gzip, gzip"}}, ContentCodings(4, gzip)},
        {"one more than taken", {{"Content-Encoding", "gzip, gzip, gzip, gzip, gzip"}}, std::nullopt},
        {"br", {{"Content-Encoding", "br"}}, std::nullopt},
        {"list with an unknown one", {{"Content-Encoding", "gzip, zstd"}}, std::nullopt},
        {"a field with an unknown one", {{"Content-Encoding", "gzip"}, {"Content-Encoding", "compress"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contentCodingsOf(c.headers), c.expected);
    }
}

TEST(ContentDecoder, DecodesWholeAndSplitAtEveryByte) {
    const std::string text = sampleText();
    for (ContentCoding coding : {ContentCoding::gzip, ContentCoding::deflate}) {
        SCOPED_TRACE(coding == ContentCoding::gzip ? "gzip" : "deflate");
        const std::string encoded = encode(coding, text);
        // The limit equals the decoded size exactly, so this also shows that the bound is
        // inclusive.
        auto whole = decode({coding}, encoded, text.size());
        ASSERT_EQ(whole.status, ContentDecoder::Status::done) << whole.error;
        EXPECT_EQ(whole.body, text);
        // Piece size 1 puts a boundary after every byte, header and trailer included; the larger
        // sizes move the boundaries to other places. The limit is now well above the text, so only
        // the splitting is under test.
        for (std::size_t piece = 1; piece < 64; ++piece) {
            auto split = decode({coding}, encoded, 1 << 20, piece);
            ASSERT_EQ(split.status, ContentDecoder::Status::done) << piece;
            EXPECT_EQ(split.body, text) << piece;
        }
    }
}

// The count has to cover both members, 15 + 14 = 29 bytes, since the second pass inflates to
// exactly that size. Feeding 7 bytes at a time takes the decoder from one member to the next in
// small steps.
TEST(ContentDecoder, ConcatenatedGzipMembersAreOneBody) {
    const std::string a = "[{\"ident\":\"a\"},", b = "{\"ident\":\"b\"}]";
    auto d = decode({ContentCoding::gzip}, encode(ContentCoding::gzip, a) + encode(ContentCoding::gzip, b), 1 << 20, 7);
    ASSERT_EQ(d.status, ContentDecoder::Status::done) << d.error;
    EXPECT_EQ(d.body, a + b);
}

TEST(ContentDecoder, RefusesWhatCannotBeDecoded) {
    const std::string text = sampleText();
    const std::string gz = encode(ContentCoding::gzip, text), zl = encode(ContentCoding::deflate, text);
    std::string flipped = gz;
    // A gzip member ends with four bytes of CRC-32 and four of length, so the sixth byte from the
    // end is the third CRC byte. The compressed data stays valid and only the checksum comparison
    // can fail.
    flipped[gz.size() - 6] ^= 0x55;  // inside the CRC-32
    struct Case {
        const char* name;
        ContentCoding coding;
        std::string encoded;
        std::uint64_t limit;
        ContentDecoder::Status expected;
    };
    // The truncated gzip row lacks just the last byte of the length field: the whole text has been
    // inflated by then and is still refused. Bytes after a gzip member are acceptable only if they
    // form another member, which `xyz...` does not.
    const Case cases[] = {
        {"exactly at the limit", ContentCoding::gzip, gz, text.size(), ContentDecoder::Status::done},
        {"one byte over the limit", ContentCoding::gzip, gz, text.size() - 1, ContentDecoder::Status::tooLarge},
        {"not gzip at all", ContentCoding::gzip, "[{\"ident\":\"a\"}]", 1 << 20, ContentDecoder::Status::corrupt},
        {"a zlib stream sent as gzip", ContentCoding::gzip, zl, 1 << 20, ContentDecoder::Status::corrupt},
        {"a gzip member sent as deflate", ContentCoding::deflate, gz, 1 << 20, ContentDecoder::Status::corrupt},
        {"bad checksum", ContentCoding::gzip, flipped, 1 << 20, ContentDecoder::Status::corrupt},
        {"truncated gzip", ContentCoding::gzip, gz.substr(0, gz.size() - 1), 1 << 20, ContentDecoder::Status::corrupt},
        {"truncated zlib", ContentCoding::deflate, zl.substr(0, zl.size() / 2), 1 << 20,
         ContentDecoder::Status::corrupt},
        {"garbage after a zlib stream", ContentCoding::deflate, zl + "x", 1 << 20, ContentDecoder::Status::corrupt},
        {"garbage after a gzip member", ContentCoding::gzip, gz + "xyzxyzxyzxyz", 1 << 20,
         ContentDecoder::Status::corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The verdict must not depend on how the bytes arrive: whole, one at a time, or in pieces
        // of 100.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
            auto d = decode({c.coding}, c.encoded, c.limit, piece);
            EXPECT_EQ(d.status, c.expected) << "piece " << piece;
            if (c.expected == ContentDecoder::Status::corrupt) {
                EXPECT_FALSE(d.error.empty());
            }
        }
    }
}

// Codings applied one over the other are undone last first, each step
// bounded; a step between may be larger than the body itself.
TEST(ContentDecoder, StackedCodings) {
    constexpr auto gzip = ContentCoding::gzip, deflate = ContentCoding::deflate;
    const std::string text = sampleText(), tiny = "[]";
    // The inner call runs first, so deflate is applied first and is named first in the list
    // `{deflate, gzip}`.
    const std::string deflateThenGzip = encode(gzip, encode(deflate, text));
    // A gzip header and trailer alone take 18 bytes, so the step between is larger than the two
    // bytes of `[]`. With the limit set to 2 the body would fit but that step does not, hence
    // tooLarge.
    const std::string tinyTwice = encode(gzip, encode(gzip, tiny));
    // A whole outer stream around an inner one cut short.
    const std::string innerCut = [&] {
        const std::string inner = encode(deflate, text);
        // The outer stream is complete and its checksum matches, so the decoder can notice the cut
        // only by checking that the inner stream has ended too.
        return encode(gzip, inner.substr(0, inner.size() / 2));
    }();
    struct Case {
        const char* name;
        ContentCodings codings;
        std::string encoded;
        std::uint64_t limit;
        ContentDecoder::Status expected;
        std::string body;  // when done
    };
    // Naming only the outer coding is no error: the result is the still deflated inner stream,
    // since the decoder undoes what is named and does not look at what comes out.
    const Case cases[] = {
        {"deflate, then gzip", {deflate, gzip}, deflateThenGzip, text.size(), ContentDecoder::Status::done, text},
        {"named in the wrong order", {gzip, deflate}, deflateThenGzip, 1 << 20, ContentDecoder::Status::corrupt, ""},
        {"only the outer one named",
         {gzip},
         deflateThenGzip,
         1 << 20,
         ContentDecoder::Status::done,
         encode(deflate, text)},
        {"a step larger than the body", {gzip, gzip}, tinyTwice, 1 << 20, ContentDecoder::Status::done, tiny},
        {"a step over the limit", {gzip, gzip}, tinyTwice, tiny.size(), ContentDecoder::Status::tooLarge, ""},
        {"the inner stream cut short", {deflate, gzip}, innerCut, 1 << 20, ContentDecoder::Status::corrupt, ""},
        {"one byte over the limit",
         {deflate, gzip},
         deflateThenGzip,
         text.size() - 1,
         ContentDecoder::Status::tooLarge,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
            auto d = decode(c.codings, c.encoded, c.limit, piece);
            ASSERT_EQ(d.status, c.expected) << "piece " << piece << ": " << d.error;
            EXPECT_EQ(d.body, c.body) << "piece " << piece;
        }
    }
}

// Every truncation of a valid stream is refused, never taken as a shorter body.
TEST(ContentDecoder, EveryTruncationIsCorrupt) {
    const std::string encoded = encode(ContentCoding::gzip, "[{\"ident\":\"truncated\",\"n\":12345}]");
    // Covers cuts inside the header, the compressed data and the trailer. It starts at one byte,
    // so an empty body is not part of this rule.
    for (std::size_t n = 1; n < encoded.size(); ++n)
        EXPECT_EQ(decode({ContentCoding::gzip}, encoded.substr(0, n), 1 << 20).status, ContentDecoder::Status::corrupt)
            << n;
}

// A bomb stops at the limit: the counting pass never holds the output.
TEST(ContentDecoder, BombStopsAtTheLimit) {
    // 64 MiB of one letter shrinks about a thousandfold, near the most deflate can do. The size
    // check below confirms that the input really is small before the limit is tested.
    const std::string bomb = encode(ContentCoding::gzip, std::string(64 << 20, 'a'), Z_BEST_COMPRESSION);
    ASSERT_LT(bomb.size(), 100u * 1024);
    ContentDecoder counter({ContentCoding::gzip}, 1 << 20);
    // The whole bomb goes in with one call, so the limit has to be checked while inflating and not
    // after feed has consumed its input.
    EXPECT_EQ(counter.feed(bomb), ContentDecoder::Status::tooLarge);
    // The count may pass the limit by up to 64 KiB, here to 1,114,112 bytes at most, far below the
    // 67,108,864 the stream would give. After tooLarge it is therefore not the size of the body.
    EXPECT_LE(counter.decodedSize(), (1u << 20) + 64 * 1024);

    // Compressed twice, a bomb is a few hundred bytes; its inner stream
    // still stops at the limit.
    const std::string twice = encode(ContentCoding::gzip, bomb, Z_BEST_COMPRESSION);
    ASSERT_LT(twice.size(), bomb.size());
    // The outer layer yields only the small first bomb, within the limit; it is the inner layer
    // that has to stop.
    ContentDecoder stacked({ContentCoding::gzip, ContentCoding::gzip}, 1 << 20);
    EXPECT_EQ(stacked.feed(twice), ContentDecoder::Status::tooLarge);
    EXPECT_LE(stacked.decodedSize(), (1u << 20) + 64 * 1024);
}

}  // namespace
}  // namespace net
