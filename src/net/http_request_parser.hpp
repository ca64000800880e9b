// Incremental parsing of one request on Beast's parser, filling an
// HttpRequest directly. Owns the checks made between header and body (target
// form, Transfer-Encoding, HTTP version, Host) and the body limit; the
// connection loop owns the bytes, the timers and the replies.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace net {

class HttpRequestParser {
public:
    enum class State {
        Header,     // the header is not complete yet
        Body,       // header done; body bytes still to come
        Complete,   // the whole request has been read
        BadHeader,  // refused before the body: answer headerReply() and close
        BadBody,    // the body could not be read whole: see request.bodyError
    };

    HttpRequestParser(HttpRequest& request, std::size_t maxHeaderBytes, std::size_t maxBodyBytes);

    // Parses from data[0, size) and returns how many bytes were used. While
    // the header is incomplete nothing is used: the caller keeps the bytes
    // and calls again with more appended (the header must be contiguous).
    // The bytes may be rewritten in place (an HTTP/1.x version above 1.1 is
    // read as 1.1).
    std::size_t put(char* data, std::size_t size);

    // Ends the body on a broken connection or a passed deadline: the request
    // gets `reason` as its body error (unless it already has one).
    void failBody(std::string reason);

    // Lowers the body limit before the body is read (bodies the handler
    // never sees need not be held whole).
    void limitBody(std::size_t maxBodyBytes);

    State state() const { return state_; }
    bool headerDone() const { return state_ != State::Header && state_ != State::BadHeader; }
    const std::string& headerReply() const { return headerReply_; }

    // Header facts, valid once headerDone().
    bool expectsBody() const;                  // Content-Length above 0, or chunked
    std::optional<std::uint64_t> contentLength() const;
    bool wantsClose() const { return wantsClose_; }
    bool wantsKeepAlive10() const { return keepAliveToken_ && request_.version < 11 && !closeToken_; }
    // "Expect: 100-continue" on HTTP/1.1 or later.
    bool expectsContinue() const { return expectContinue_; }
    // An Expect header with anything other than 100-continue.
    bool unmetExpectation() const { return unmetExpectation_; }

private:
    class Impl final : public boost::beast::http::basic_parser<true> {
    public:
        explicit Impl(HttpRequestParser& owner) : owner_(owner) {}

    private:
        void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                             boost::beast::string_view target, int version, boost::beast::error_code&) override;
        void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
        void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                           boost::beast::string_view value, boost::beast::error_code&) override;
        void on_header_impl(boost::beast::error_code&) override {}
        void on_body_init_impl(boost::optional<std::uint64_t> const& contentLength,
                               boost::beast::error_code& ec) override;
        std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
        void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                                  boost::beast::error_code& ec) override;
        std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                       boost::beast::error_code& ec) override;
        void on_finish_impl(boost::beast::error_code&) override {}

        HttpRequestParser& owner_;
    };

    void restart();
    enum class VersionCheck { Rewritten, NeedMore, Refused };
    std::size_t putHeader(char* data, std::size_t size, bool mayRewrite);
    VersionCheck rewriteVersion(char* data, std::size_t size);
    void checkHeader();
    void refuse(std::string reply);
    void bodyTooLarge();

    HttpRequest& request_;
    std::size_t maxHeaderBytes_;
    std::size_t maxBodyBytes_;
    std::optional<Impl> impl_;
    State state_ = State::Header;
    std::string headerReply_;

    unsigned sentVersion_ = 0;  // a version Beast does not take (1.2, 2.0), read as 1.1
    unsigned hostCount_ = 0;
    bool hostValid_ = true;  // of the first Host header
    unsigned transferEncodingCount_ = 0;
    bool transferEncodingChunkedOnly_ = true;
    bool expectSeen_ = false;
    bool expectContinue_ = false;
    bool unmetExpectation_ = false;
    bool closeToken_ = false;
    bool keepAliveToken_ = false;
    bool wantsClose_ = false;
};

}  // namespace net
