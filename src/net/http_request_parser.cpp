// Request parsing by the rules of Go's server (request line, MIME header,
// transfer framing, chunked reader), since peers of this service already
// rely on its answers: a plain 400 for a malformed request, 400 with a reason
// for the Host and field checks made after the header, 501 for a
// Transfer-Encoding other than one "chunked", 505 for a version other than
// HTTP/1.x, 431 past the header limit. Two deliberate departures: a bare LF
// ending a line is refused rather than taken as CRLF, and HTTP/1.0 with
// Transfer-Encoding is refused rather than read without its framing.
#include "net/http_request_parser.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/text.hpp"
#include "net/http_routing.hpp"
#include "net/http_text.hpp"
#include "net/http_wire.hpp"

namespace net {

namespace {

using boost::beast::iequals;

constexpr std::size_t initialBodyReserve = 1 << 20;
// Go reads chunk-size lines and trailers through a 4 KiB buffer: a longer
// line or trailer block is an error rather than something to wait for.
constexpr std::size_t maxChunkLine = 4096;
constexpr std::size_t maxTrailerBytes = 4096;
constexpr std::uint64_t maxSignedLength = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A decimal length that fits a signed 64-bit integer, with no sign.
std::optional<std::uint64_t> parseLength(std::string_view text) { return common::decimalNumber(text, maxSignedLength); }

// "HTTP/x.y" with one digit each, as 10 * x + y.
std::optional<unsigned> parseVersion(std::string_view proto) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.' || !digit(proto[5]) || !digit(proto[7]))
        return std::nullopt;
    return static_cast<unsigned>(proto[5] - '0') * 10 + static_cast<unsigned>(proto[7] - '0');
}

// A chunk-size line without its CRLF: size, optional blanks, optional
// extension. nullopt with `error` set when it is malformed.
std::optional<std::uint64_t> parseChunkSize(std::string_view line, std::string& error) {
    while (!line.empty() && isHttpBlank(line.back())) line.remove_suffix(1);
    line = line.substr(0, line.find(';'));
    if (line.empty()) {
        error = "empty hex number for chunk length";
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const int v = common::hexDigitValue(line[i]);
        if (v < 0) {
            error = "invalid byte in chunk length";
            return std::nullopt;
        }
        if (i == 16) {
            error = "http chunk length too large";
            return std::nullopt;
        }
        n = (n << 4) | static_cast<unsigned>(v);
    }
    if (n > maxSignedLength) {
        error = "http chunk length too large";
        return std::nullopt;
    }
    return n;
}

}  // namespace

HttpRequestParser::HttpRequestParser(HttpRequest& request, std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : request_(request), maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes) {}

void HttpRequestParser::refuse(std::string reply) {
    headerReply_ = std::move(reply);
    state_ = State::BadHeader;
}

void HttpRequestParser::bodyTooLarge() {
    request_.bodyTooLarge = true;
    request_.bodyError = "http: request body too large";
    state_ = State::BadBody;
}

void HttpRequestParser::failBody(std::string reason) {
    if (!request_.bodyError) request_.bodyError = std::move(reason);
    state_ = State::BadBody;
}

void HttpRequestParser::limitBody(std::size_t maxBodyBytes) {
    maxBodyBytes_ = std::min(maxBodyBytes_, maxBodyBytes);
    if (state_ == State::Body && contentLength_ && *contentLength_ > maxBodyBytes_) bodyTooLarge();
}

// The request line: method, target and version split at the first two
// spaces, so a doubled space shifts the parts and the request is refused.
bool HttpRequestParser::onRequestLine(std::string_view line) {
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        refuse(errorReply(400));
        return false;
    }
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto version = parseVersion(line.substr(sp2 + 1));
    if (!validFieldName(method) || !version || !parseRequestTarget(method, target)) {
        refuse(errorReply(400));
        return false;
    }
    request_.method.assign(method);
    request_.target.assign(target);
    request_.version = *version;
    requestLineDone_ = true;
    return true;
}

// A field line, a continuation of the one before (leading blank), or the
// blank line that ends the header. A field is kept whole until the next line
// shows it does not continue.
bool HttpRequestParser::onFieldLine(std::string_view line) {
    if (line.empty()) {
        flushField();
        finishHeader();
        return state_ != State::BadHeader;
    }
    if (isHttpBlank(line.front())) {
        if (!fieldPending_) {  // the first field cannot be a continuation
            refuse(errorReply(400));
            return false;
        }
        pendingField_.push_back(' ');
        pendingField_.append(trimHttpBlanks(line));
        return true;
    }
    flushField();
    if (line.find(':') == std::string_view::npos) {
        refuse(errorReply(400));
        return false;
    }
    // Each kept field costs far more than its shortest line ("a:" and CRLF),
    // so the byte limit alone would let a peer that never authenticates hold
    // tens of times the limit in field records.
    if (++fieldCount_ > maxHeaderFields) {
        refuse(errorReply(431));
        return false;
    }
    pendingField_.assign(trimHttpBlanks(line));
    fieldPending_ = true;
    return true;
}

// The name is kept as sent (blanks before the colon included, which the
// name check then refuses); a field with an empty name is dropped, as Go
// drops it.
bool HttpRequestParser::flushField() {
    if (!fieldPending_) return true;
    fieldPending_ = false;
    std::string_view field = pendingField_;
    std::size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    while (!value.empty() && isHttpBlank(value.front())) value.remove_prefix(1);
    if (!name.empty()) request_.headers.emplace_back(std::string(name), std::string(value));
    return true;
}

std::size_t HttpRequestParser::putHeader(const char* data, std::size_t size) {
    // Go's server reads no more than the limit before the header is complete,
    // so only a line that ends within it can belong to the block.
    const std::size_t visible = std::min(size, maxHeaderBytes_);
    while (state_ == State::Header) {
        const void* lf = scanned_ < visible ? std::memchr(data + scanned_, '\n', visible - scanned_) : nullptr;
        if (!lf) {
            if (size > maxHeaderBytes_) refuse(errorReply(431));
            return 0;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        std::string_view line(data + scanned_, end - scanned_);
        scanned_ = end + 1;
        if (line.empty() || line.back() != '\r') {
            refuse(errorReply(400));
            return 0;
        }
        line.remove_suffix(1);
        if (!(requestLineDone_ ? onFieldLine(line) : onRequestLine(line))) return 0;
    }
    return scanned_;
}

// The checks after the header, in the order Go's server makes them, so a
// request with several faults gets the same answer.
void HttpRequestParser::finishHeader() {
    HttpRequest& r = request_;
    const std::string* host = nullptr;
    bool firstConnection = true;
    for (const auto& [name, value] : r.headers) {
        if (iequals(name, "Host")) {
            ++hostCount_;
            host = &value;
        } else if (iequals(name, "Content-Length")) {
            contentLengths_.push_back(value);
        } else if (iequals(name, "Transfer-Encoding")) {
            transferEncodings_.push_back(value);
        } else if (iequals(name, "Trailer")) {
            trailerNames_.push_back(value);
        } else if (iequals(name, "Connection")) {
            if (headerHasToken(value, "close")) closeToken_ = true;
            // Keep-alive counts only in the first Connection header, as in Go.
            if (firstConnection && headerHasToken(value, "keep-alive")) keepAliveToken_ = true;
            firstConnection = false;
        } else if (iequals(name, "Expect") && !expectSeen_) {
            // Only the first Expect header counts, as in Go.
            expectSeen_ = true;
            if (headerHasToken(value, "100-continue")) expectContinue_ = true;
            else if (!value.empty())
                unmetExpectation_ = true;
        }
    }

    if (hostCount_ > 1) return refuse(errorReply(400));

    if (!transferEncodings_.empty()) {
        // HTTP/1.0 knows no Transfer-Encoding: a front end that ignores it
        // would frame these bytes differently, so they are not read at all.
        if (r.version == 10) return refuse(errorReply(400));
        if (r.version > 10) {
            if (transferEncodings_.size() != 1 || !iequals(transferEncodings_.front(), "chunked"))
                return refuse(unsupportedTransferEncodingReply());
            chunked_ = true;
        }
    }

    if (!contentLengths_.empty()) {
        const std::string_view first = trimHttpSpace(contentLengths_.front());
        for (const auto& other : contentLengths_)
            if (trimHttpSpace(other) != first) return refuse(errorReply(400));
        // With chunked framing the length is ignored; an empty one means none.
        // Both framings in one request is how requests are smuggled past a
        // front end that reads the other one: the connection ends after the
        // reply, so nothing after this body is taken as a request.
        if (chunked_) bothFramings_ = true;
        if (!chunked_ && !first.empty()) {
            contentLength_ = parseLength(first);
            if (!contentLength_) return refuse(errorReply(400));
        }
    }

    if (chunked_) {
        // Fields that frame the message may not be announced as trailers.
        for (std::string_view list : trailerNames_) {
            while (!list.empty()) {
                std::size_t comma = list.find(',');
                std::string_view item = trimHttpSpace(list.substr(0, comma));
                if (iequals(item, "Transfer-Encoding") || iequals(item, "Trailer") || iequals(item, "Content-Length"))
                    return refuse(errorReply(400));
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
    }

    const bool http2Preface = r.version == 20 && r.method == "PRI" && r.target == "*";
    if (r.version / 10 != 1 && !http2Preface) return refuse(errorReply(505, "unsupported protocol version"));
    if (r.version >= 11 && hostCount_ == 0 && r.method != "CONNECT" && !(http2Preface && r.headers.empty()))
        return refuse(errorReply(400, "missing required Host header"));
    if (host && !validHostHeader(*host)) return refuse(errorReply(400, "malformed Host header"));
    for (const auto& [name, value] : r.headers) {
        if (!validFieldName(name)) return refuse(errorReply(400, "invalid header name"));
        if (!validFieldValue(value)) return refuse(errorReply(400, "invalid header value"));
    }

    // Go sends 100 Continue only on HTTP/1.1 and only when a body follows.
    expectContinue_ = expectContinue_ && r.version >= 11 && expectsBody();
    if (chunked_) {
        state_ = State::Body;
    } else if (contentLength_ && *contentLength_ > maxBodyBytes_) {
        bodyTooLarge();
    } else if (contentLength_ && *contentLength_ > 0) {
        remaining_ = *contentLength_;
        // Bounded so a large declared length alone cannot claim memory.
        r.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, initialBodyReserve)));
        state_ = State::Body;
    } else {
        state_ = State::Complete;
    }
}

std::size_t HttpRequestParser::putChunked(const char* data, std::size_t size) {
    std::size_t pos = 0;
    while (state_ == State::Body) {
        const std::size_t avail = size - pos;
        switch (chunk_) {
            case Chunk::Size: {
                const void* lf = std::memchr(data + pos, '\n', std::min(avail, maxChunkLine));
                if (!lf) {
                    if (avail >= maxChunkLine) failBody("header line too long");
                    return pos;
                }
                const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
                std::string_view line(data + pos, end - pos);
                pos = end + 1;
                // Chunk lines end in CRLF and hold no other CR: a bare LF
                // would be read as a line end by some parsers and not others.
                std::size_t cr = line.find('\r');
                if (cr == std::string_view::npos) {
                    failBody("chunked line ends with bare LF");
                    return pos;
                }
                if (cr != line.size() - 1) {
                    failBody("invalid CR in chunked line");
                    return pos;
                }
                std::string error;
                auto n = parseChunkSize(line.substr(0, cr), error);
                if (!n) {
                    failBody(error);
                    return pos;
                }
                if (*n == 0) {
                    chunk_ = Chunk::Trailer;
                } else if (*n > maxBodyBytes_ - request_.body.size()) {
                    bodyTooLarge();
                    return pos;
                } else {
                    remaining_ = *n;
                    chunk_ = Chunk::Data;
                }
                break;
            }
            case Chunk::Data: {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail));
                if (take == 0) return pos;
                request_.body.append(data + pos, take);
                pos += take;
                remaining_ -= take;
                if (remaining_ == 0) chunk_ = Chunk::DataEnd;
                break;
            }
            case Chunk::DataEnd:
                if (avail == 0) return pos;
                if (data[pos] != '\r' || (avail >= 2 && data[pos + 1] != '\n')) {
                    failBody("malformed chunked encoding");
                    return pos;
                }
                if (avail < 2) return pos;
                pos += 2;
                chunk_ = Chunk::Size;
                break;
            case Chunk::Trailer: {
                // Trailer fields are read and dropped: they are not headers.
                const std::size_t window = std::min(avail, maxTrailerBytes);
                std::size_t p = pos;
                for (bool first = true;; first = false) {
                    const void* lf = std::memchr(data + p, '\n', pos + window - p);
                    if (!lf) {
                        if (avail >= maxTrailerBytes) failBody("http: suspiciously long trailer after chunked body");
                        return pos;
                    }
                    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
                    std::string_view line(data + p, end - p);
                    p = end + 1;
                    if (line.empty() || line.back() != '\r') {
                        failBody("chunked line ends with bare LF");
                        return p;
                    }
                    line.remove_suffix(1);
                    if (line.empty()) break;
                    if (first && isHttpBlank(line.front())) {
                        failBody("malformed MIME header initial line");
                        return p;
                    }
                    if (!isHttpBlank(line.front()) && line.find(':') == std::string_view::npos) {
                        failBody("malformed MIME header: missing colon");
                        return p;
                    }
                }
                pos = p;
                state_ = State::Complete;
                break;
            }
        }
    }
    return pos;
}

std::size_t HttpRequestParser::put(const char* data, std::size_t size) {
    if (state_ == State::Header) return putHeader(data, size);
    if (state_ != State::Body) return 0;
    if (chunked_) return putChunked(data, size);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
    request_.body.append(data, take);
    remaining_ -= take;
    if (remaining_ == 0) state_ = State::Complete;
    return take;
}

}  // namespace net
