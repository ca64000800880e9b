// Incremental parsing of one request, filling an HttpRequest directly. Owns
// the request line, the header block and its limit, the checks made between
// header and body (framing, HTTP version, Host, field names and values) and
// the body framing (Content-Length or chunked) with the body limit; the
// connection loop owns the bytes, the timers and the replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"

namespace net {

class HttpRequestParser {
public:
    // Field lines a header may hold; past it the request gets 431.
    static constexpr std::size_t maxHeaderFields = 1000;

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
    // and calls again with more appended (the header must be contiguous, and
    // the caller must let it grow one byte past maxHeaderBytes so that a
    // block over the limit can be told from one that is still arriving).
    std::size_t put(const char* data, std::size_t size);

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
    bool expectsBody() const { return chunked_ || (contentLength_ && *contentLength_ > 0); }
    // The declared length; nullopt when none was given or the body is chunked.
    std::optional<std::uint64_t> contentLength() const { return contentLength_; }
    // "close" in a Connection header, or both framings in one request.
    bool wantsClose() const { return closeToken_ || bothFramings_; }
    // HTTP/1.0 asking to be kept alive: "keep-alive" in the first Connection
    // header, and no "close" anywhere (a close wins, unlike in Go).
    bool wantsKeepAlive10() const { return keepAliveToken_ && request_.version < 11 && !closeToken_; }
    // "Expect: 100-continue" on HTTP/1.1 or later, with a body to come.
    bool expectsContinue() const { return expectContinue_; }
    // An Expect header with anything other than 100-continue.
    bool unmetExpectation() const { return unmetExpectation_; }

private:
    enum class Chunk { Size, Data, DataEnd, Trailer };

    std::size_t putHeader(const char* data, std::size_t size);
    bool onRequestLine(std::string_view line);
    bool onFieldLine(std::string_view line);
    bool flushField();
    void finishHeader();
    std::size_t putChunked(const char* data, std::size_t size);
    void refuse(std::string reply);
    void bodyTooLarge();

    HttpRequest& request_;
    std::size_t maxHeaderBytes_;
    std::size_t maxBodyBytes_;
    State state_ = State::Header;
    std::string headerReply_;

    // Header scanning: bytes [0, scanned_) of the block have been split into
    // lines; a field line is held in pendingField_ until the next line shows
    // whether it continues.
    std::size_t scanned_ = 0;
    bool requestLineDone_ = false;
    bool fieldPending_ = false;
    std::string pendingField_;
    std::size_t fieldCount_ = 0;

    // Header facts.
    std::vector<std::string> contentLengths_;
    std::vector<std::string> transferEncodings_;
    std::vector<std::string> trailerNames_;
    unsigned hostCount_ = 0;
    bool expectSeen_ = false;
    bool expectContinue_ = false;
    bool unmetExpectation_ = false;
    bool closeToken_ = false;
    bool bothFramings_ = false;
    bool keepAliveToken_ = false;
    bool chunked_ = false;
    std::optional<std::uint64_t> contentLength_;

    // Body progress.
    std::uint64_t remaining_ = 0;  // of the declared length, or of the current chunk
    Chunk chunk_ = Chunk::Size;
};

}  // namespace net
