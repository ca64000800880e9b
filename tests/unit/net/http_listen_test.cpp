// Port texts as the listener reads them (numbers, service names, and every
// way of being wrong, with the error texts peers of a Go listener know), and
// the accept retry pauses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_listen.hpp"

namespace net {
namespace {

// The accepted spellings. A decimal number may carry a sign as long as its value lands in 0 to
// 65535, so "+80" and "-0" pass, while "-1" fails in the next test. Empty text means port 0, and
// service names match in either case.
TEST(ResolveListenPort, NumbersAndServiceNames) {
    struct Case {
        std::string text;
        unsigned short port;
    };
    const Case cases[] = {{"8191", 8191}, {"0", 0},     {"+80", 80},  {"65535", 65535},
                          {"", 0},        {"http", 80}, {"HTTP", 80}, {"-0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = resolveListenPort(c.text);
        // The read of *r below needs a value, so a refusal ends the test here and prints its
        // message.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.port);
    }
}

// The texts come in three shapes. What is not a number is looked up as a service name, a number
// out of range is quoted as given, and a colon or bracket is reported against the text with a
// colon put in front. The twenty-digit number exceeds 64 bits and must still be out of range, not
// wrap round to some valid port.
TEST(ResolveListenPort, ErrorTexts) {
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {"abc", "listen tcp: lookup tcp/abc: unknown port"},
        {"80a", "listen tcp: lookup tcp/80a: unknown port"},
        {"65536", "listen tcp: address 65536: invalid port"},
        {"-1", "listen tcp: address -1: invalid port"},
        {"99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
        {"1:2", "listen tcp: address :1:2: too many colons in address"},
        {"[80]", "listen tcp: address :[80]: unexpected '[' in address"},
        {"80]", "listen tcp: address :80]: unexpected ']' in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = resolveListenPort(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

// The caller holds the state: each call takes the last pause and returns the next. Zero gives 5ms,
// and 640ms would double to 1280ms but is cut to 1s, where it stays.
TEST(AcceptRetry, DelaysDoubleFrom5msUpTo1s) {
    std::vector<std::string> texts;
    std::chrono::milliseconds d{0};
    for (int i = 0; i < 10; ++i) {
        d = nextAcceptDelay(d);
        texts.push_back(durationText(d));
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}));
    EXPECT_EQ(nextAcceptDelay(std::chrono::milliseconds{0}), std::chrono::milliseconds{5});  // reset after success
    // Fractions of a second lose their trailing zeros: 2050 ms reads "2.05s", not "2.050s".
    EXPECT_EQ(durationText(std::chrono::milliseconds{1500}), "1.5s");
    EXPECT_EQ(durationText(std::chrono::milliseconds{2050}), "2.05s");
}

// The first four codes report a lack of descriptors or memory, which can pass with time. EINVAL
// and EBADF concern the call or the socket itself, so a pause would not help.
TEST(AcceptRetry, OnlyShortagesAreTemporary) {
    using boost::system::error_code;
    using boost::system::system_category;
    EXPECT_TRUE(isTemporaryAcceptError(error_code(EMFILE, system_category())));
    EXPECT_TRUE(isTemporaryAcceptError(error_code(ENFILE, system_category())));
    EXPECT_TRUE(isTemporaryAcceptError(error_code(ENOBUFS, system_category())));
    EXPECT_TRUE(isTemporaryAcceptError(error_code(ENOMEM, system_category())));
    EXPECT_FALSE(isTemporaryAcceptError(error_code(EINVAL, system_category())));
    EXPECT_FALSE(isTemporaryAcceptError(error_code(EBADF, system_category())));
}

TEST(Texts, EndpointsAndOsErrorsReadLikeGo) {
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    EXPECT_EQ(endpointText(tcp::endpoint(make_address("127.0.0.1"), 8191)), "127.0.0.1:8191");
    // An IPv4 peer in IPv6-mapped form must read as plain IPv4. A real IPv6 address gets brackets,
    // which keep its colons apart from the one before the port.
    EXPECT_EQ(endpointText(tcp::endpoint(make_address("::ffff:127.0.0.1"), 40000)), "127.0.0.1:40000");
    EXPECT_EQ(endpointText(tcp::endpoint(make_address("::1"), 8191)), "[::1]:8191");
    // The texts begin in lower case, unlike the usual system wording "Address already in use".
    EXPECT_EQ(osErrorText(boost::system::error_code(EADDRINUSE, boost::system::system_category())),
              "address already in use");
    EXPECT_EQ(osErrorText(boost::system::error_code(EMFILE, boost::system::system_category())), "too many open files");
}

}  // namespace
}  // namespace net
