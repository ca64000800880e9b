// Request parsing. Beast checks the syntax; the checks here give the replies
// that Go's server gives for the same requests, so peers see one behaviour:
// 400 for a malformed request (with a reason for Host problems), 501 for a
// Transfer-Encoding other than one "chunked", 505 for other HTTP versions.
#include "net/http_request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "net/http_routing.hpp"
#include "net/http_wire.hpp"

namespace net {

namespace http = boost::beast::http;

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Go accepts in a Host header only the bytes of a host, an IPv6 literal and
// a port (plus a few that browsers send); anything else is a 400.
bool validHostHeader(std::string_view host) {
    for (char c : host) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        switch (c) {
            case '!': case '$': case '%': case '&': case '(': case ')': case '*': case '+': case ',':
            case '-': case '.': case ':': case ';': case '=': case '[': case '\'': case ']': case '_':
            case '~':
                continue;
            default:
                return false;
        }
    }
    return true;
}

constexpr std::size_t initialBodyReserve = 1 << 20;

}  // namespace

void HttpRequestParser::Impl::on_request_impl(http::verb, boost::beast::string_view method,
                                              boost::beast::string_view target, int version,
                                              boost::beast::error_code&) {
    HttpRequest& r = owner_.request_;
    r.method.assign(method.data(), method.size());
    r.target.assign(target.data(), target.size());
    r.version = owner_.sentVersion_ != 0 ? owner_.sentVersion_ : static_cast<unsigned>(version);
}

void HttpRequestParser::Impl::on_field_impl(http::field name, boost::beast::string_view nameText,
                                            boost::beast::string_view value, boost::beast::error_code&) {
    if (owner_.state_ != State::Header) return;  // trailer fields of a chunked body are not headers
    std::string_view v(value.data(), value.size());
    owner_.request_.headers.emplace_back(std::string(nameText.data(), nameText.size()), std::string(v));
    switch (name) {
        case http::field::host:
            if (++owner_.hostCount_ == 1) owner_.hostValid_ = validHostHeader(v);
            break;
        case http::field::transfer_encoding:
            ++owner_.transferEncodingCount_;
            if (!boost::beast::iequals(trimBlanks(v), "chunked")) owner_.transferEncodingChunkedOnly_ = false;
            break;
        case http::field::expect:
            // Only the first Expect header counts, as in Go.
            if (!owner_.expectSeen_) {
                owner_.expectSeen_ = true;
                if (headerHasToken(v, "100-continue")) owner_.expectContinue_ = true;
                else if (!v.empty()) owner_.unmetExpectation_ = true;
            }
            break;
        case http::field::connection:
            if (headerHasToken(v, "close")) owner_.closeToken_ = true;
            if (headerHasToken(v, "keep-alive")) owner_.keepAliveToken_ = true;
            break;
        default:
            break;
    }
}

void HttpRequestParser::Impl::on_body_init_impl(boost::optional<std::uint64_t> const& contentLength,
                                                boost::beast::error_code& ec) {
    if (!contentLength) return;
    if (*contentLength > owner_.maxBodyBytes_) {
        owner_.bodyTooLarge();
        ec = http::error::body_limit;
        return;
    }
    // Bounded so a large declared length alone cannot claim memory.
    owner_.request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, initialBodyReserve)));
}

std::size_t HttpRequestParser::Impl::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
    owner_.request_.body.append(body.data(), body.size());
    return body.size();
}

void HttpRequestParser::Impl::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                                                   boost::beast::error_code& ec) {
    if (size > owner_.maxBodyBytes_ - owner_.request_.body.size()) {
        owner_.bodyTooLarge();
        ec = http::error::body_limit;
    }
}

std::size_t HttpRequestParser::Impl::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                                        boost::beast::error_code&) {
    owner_.request_.body.append(body.data(), body.size());
    return body.size();
}

HttpRequestParser::HttpRequestParser(HttpRequest& request, std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : request_(request), maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes) {
    restart();
}

void HttpRequestParser::restart() {
    impl_.emplace(*this);
    impl_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(maxHeaderBytes_, std::numeric_limits<std::uint32_t>::max())));
    impl_->body_limit(boost::none);  // enforced in the callbacks, so the header is seen first
}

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

void HttpRequestParser::limitBody(std::size_t maxBodyBytes) { maxBodyBytes_ = std::min(maxBodyBytes_, maxBodyBytes); }

bool HttpRequestParser::expectsBody() const {
    if (impl_->chunked()) return true;
    auto length = impl_->content_length();
    return length && *length > 0;
}

std::optional<std::uint64_t> HttpRequestParser::contentLength() const {
    auto length = impl_->content_length();
    if (!length) return std::nullopt;
    return *length;
}

// Beast reads only HTTP/1.0 and 1.1. Go serves any HTTP/1.x as 1.1 and
// refuses other versions with 505, so the request line is checked here and,
// for 1.x, re-read as 1.1 (same length, in place) while the real version is
// kept for the request.
HttpRequestParser::VersionCheck HttpRequestParser::rewriteVersion(char* data, std::size_t size) {
    const char* end = static_cast<const char*>(std::memchr(data, '\n', std::min(size, maxHeaderBytes_)));
    if (!end) {
        // Beast judges the version before the line end has arrived.
        if (size < maxHeaderBytes_) return VersionCheck::NeedMore;
        refuse(errorReply(431));
        return VersionCheck::Refused;
    }
    std::string_view line;
    if (end != data && end[-1] == '\r') line = std::string_view(data, static_cast<std::size_t>(end - data - 1));
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string_view proto = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.' || !digit(proto[5]) ||
        !digit(proto[7])) {
        refuse(errorReply(400));
        return VersionCheck::Refused;
    }
    unsigned major = static_cast<unsigned>(proto[5] - '0'), minor = static_cast<unsigned>(proto[7] - '0');
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool http2Preface = major == 2 && minor == 0 && method == "PRI" && target == "*";
    if (major == 1 && minor <= 1) {  // a valid version: the fault is elsewhere in the line
        refuse(errorReply(400));
        return VersionCheck::Refused;
    }
    if (major != 1 && !http2Preface) {
        refuse(errorReply(505, "unsupported protocol version"));
        return VersionCheck::Refused;
    }
    sentVersion_ = major * 10 + minor;
    std::memcpy(data + sp2 + 1, "HTTP/1.1", 8);
    return VersionCheck::Rewritten;
}

void HttpRequestParser::checkHeader() {
    const HttpRequest& r = request_;
    if (!parseRequestTarget(r.method, r.target)) return refuse(errorReply(400));
    if (r.version >= 11 && transferEncodingCount_ > 0 && (transferEncodingCount_ > 1 || !transferEncodingChunkedOnly_))
        return refuse(unsupportedTransferEncodingReply());
    const bool http2Preface = r.version == 20;  // only PRI * gets this far with 2.0
    if (r.version >= 11 && hostCount_ == 0 && r.method != "CONNECT" && !http2Preface)
        return refuse(errorReply(400, "missing required Host header"));
    if (hostCount_ > 1) return refuse(errorReply(400, "too many Host headers"));
    if (hostCount_ == 1 && !hostValid_) return refuse(errorReply(400, "malformed Host header"));

    wantsClose_ = closeToken_;
    // Go sends 100 Continue only on HTTP/1.1 and only when a body follows.
    expectContinue_ = expectContinue_ && r.version >= 11 && expectsBody();
    impl_->eager(true);
    state_ = impl_->is_done() ? State::Complete : State::Body;
}

std::size_t HttpRequestParser::putHeader(char* data, std::size_t size, bool mayRewrite) {
    boost::beast::error_code ec;
    std::size_t used = impl_->put(boost::asio::const_buffer(data, size), ec);
    if (ec == http::error::need_more) return used;
    if (ec == http::error::bad_version && mayRewrite) {
        switch (rewriteVersion(data, size)) {
            case VersionCheck::Refused:
                return 0;
            case VersionCheck::NeedMore:
                restart();  // a failed Beast parser cannot go on; nothing was used
                return 0;
            case VersionCheck::Rewritten:
                restart();
                return putHeader(data, size, false);
        }
    }
    if (ec == http::error::header_limit) {
        refuse(errorReply(431));
    } else if (ec == http::error::bad_transfer_encoding && transferEncodingCount_ > 0) {
        refuse(unsupportedTransferEncodingReply());  // a second Transfer-Encoding line
    } else if (ec) {
        refuse(errorReply(400));
    } else {
        checkHeader();
        return used;
    }
    return 0;
}

std::size_t HttpRequestParser::put(char* data, std::size_t size) {
    if (state_ == State::Header) return putHeader(data, size, true);
    if (state_ != State::Body) return 0;
    boost::beast::error_code ec;
    std::size_t used = impl_->put(boost::asio::const_buffer(data, size), ec);
    if (ec == http::error::need_more) return used;
    if (ec) {
        if (state_ != State::BadBody) failBody("malformed chunked encoding");
        return used;
    }
    if (impl_->is_done()) state_ = State::Complete;
    return used;
}

}  // namespace net
