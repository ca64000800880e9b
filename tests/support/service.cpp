// Child process runner for integration tests. Output goes to files in the
// work directory so the tests can read it at any moment without pipes
// filling up.
#include "support/service.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {
// An unset variable and an empty one look the same to callers.
std::string getenvOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A file that cannot be opened reads as an empty string, so polling callers simply try again.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The predicate runs before the deadline is checked, so a timeout of zero still tests it once;
// waitServing relies on this through waitExit(0ms).
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// With IPV6_V6ONLY off, the wildcard address covers IPv4 and IPv6 together, so a port in use on
// either family fails the bind. A failed socket call also counts as not bindable.
bool canBind(int type, int port) {
    int fd = ::socket(AF_INET6, type, 0);
    if (fd < 0) return false;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

// Unset variables become empty strings here instead of raising an error.
DbEnv DbEnv::fromEnvironment() {
    return DbEnv{getenvOr("TEST_DB_HOST"),     getenvOr("TEST_DB_PORT"), getenvOr("TEST_DB_USER"),
                 getenvOr("TEST_DB_PASSWORD"), getenvOr("TEST_DB_NAME"), getenvOr("TEST_DB_ROOT_SOCKET")};
}

int freePort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Let the kernel pick a TCP port, then check UDP is free too.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero from the initialiser, which asks the kernel to choose one;
        // getsockname then reads back the choice.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        int port = ntohs(a.sin_port);
        ::close(fd);
        if (canBind(SOCK_STREAM, port) && canBind(SOCK_DGRAM, port)) return port;
    }
    throw std::runtime_error("no free port");
}

std::string makeTempDir() {
    std::string tmpl =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/tr-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
}

TempDir::~TempDir() {
    if (std::getenv("TR_KEEP_TEST_DIRS")) return;
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::filesystem::remove_all(path_, ignored);
}

// ownsWorkDir_ must be declared before workDir_ in the class: members initialise in declaration
// order, and workDir_ reads the flag, which itself must be computed before workDir is moved from.
ServiceProcess::ServiceProcess(std::map<std::string, std::string> env, std::string workDir,
                               std::optional<std::string> dotenv, std::vector<std::string> args)
    : ownsWorkDir_(workDir.empty()), workDir_(ownsWorkDir_ ? makeTempDir() : std::move(workDir)) {
    outPath_ = workDir_ + "/stdout.txt";
    errPath_ = workDir_ + "/stderr.txt";
    if (dotenv) {
        std::ofstream f(workDir_ + "/.env", std::ios::binary);
        f << *dotenv;
    }
    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once envStrings is complete, since growing the vector could move the
    // strings. The array is the child's whole environment; nothing is inherited from the test
    // process.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // A sanitizer build of the service is driven by the plain build's tests.
    const char* other = std::getenv("TR_SERVICE_BINARY");
    std::string binary = other && *other ? other : TR_BINARY;
    std::vector<char*> argv{binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Opened before the child changes directory, so a relative work directory resolves against the
    // test's own. Truncation drops the output of an earlier run in the same directory.
    int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot open output files");
    // argv and envp are built before the fork, leaving the child with only plain system calls to
    // make before execve.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Reads from standard input give end of file at once instead of waiting on the test's
        // terminal.
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // The change of directory comes before execve, so a relative binary path would be looked
        // up inside workDir_. Failure of either step shows up as exit status 127, and _exit skips
        // the exit handlers and stdio buffers copied from the parent.
        if (::chdir(workDir_.c_str()) != 0) ::_exit(127);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
}

ServiceProcess::~ServiceProcess() {
    // The child must be gone before its directory is removed, or it could still be writing there.
    kill();
    // A directory made here goes with the process; TR_KEEP_TEST_DIRS keeps
    // them for a look after a failure.
    if (ownsWorkDir_ && !std::getenv("TR_KEEP_TEST_DIRS")) {
        std::error_code ignored;
        std::filesystem::remove_all(workDir_, ignored);
    }
}

std::string ServiceProcess::out() const { return readFile(outPath_); }
std::string ServiceProcess::err() const { return readFile(errPath_); }

// Each poll searches the whole file, so text printed before the call matches as well.
bool ServiceProcess::waitForOut(std::string_view text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, timeout);
}
bool ServiceProcess::waitForErr(std::string_view text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
}
// The count covers everything since the process started, not just output after this call.
bool ServiceProcess::waitForOutCount(std::string_view text, size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return countOccurrences(out(), text) >= count; }, timeout);
}

// Probes by opening and closing a real TCP connection, so the service sees at least one client
// that sends nothing.
bool ServiceProcess::waitServing(int port, std::chrono::milliseconds timeout) {
    auto accepts = [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return connected;
    };
    // A process that has ended will never accept: no use waiting for it.
    bool done = waitUntil([&] { return waitExit(0ms).has_value() || accepts(); }, timeout);
    // An early exit also ends the wait, so status_ separates a process that accepts from one that
    // has ended.
    return done && !status_;
}

// Reaps the child at most once and caches the result in status_. Later calls and kill() rely on
// the cache, because a reaped pid can no longer be waited for and may be reused.
std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    bool done = waitUntil(
        [&] {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // A normal exit keeps its code; death by signal gives 128 plus the signal number,
                // so SIGKILL (9) reads as 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            return false;
        },
        timeout);
    return done ? status_ : std::nullopt;
}

void ServiceProcess::kill() {
    // Once the child is reaped this does nothing, so repeated calls are harmless and no signal
    // goes to a reused pid. Otherwise the blocking waitpid leaves no zombie behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
}

// ServiceProcess passes on only what its map holds, so PATH and TZ are set here explicitly.
std::map<std::string, std::string> serviceEnv(const DbEnv& db, const std::string& port) {
    std::map<std::string, std::string> env = {{"DB_HOST", db.host},         {"DB_PORT", db.port}, {"DB_USER", db.user},
                                              {"DB_PASSWORD", db.password}, {"DB_NAME", db.name}, {"SERVER_PORT", port},
                                              {"PATH", "/usr/bin:/bin"},    {"TZ", "UTC"}};
    // A service built with a sanitizer reports (and stops) the way the test
    // run asks.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        // Copied only when set, so an absent variable stays absent in the child.
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
}

// Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. The needle must not be
// empty, as the search advances by its length.
size_t countOccurrences(std::string_view haystack, std::string_view needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

}  // namespace testsupport
