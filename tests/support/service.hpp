// Test helpers shared by the integration tests: run the real service binary
// as a child process with an exact environment in a private working
// directory, capture its two output streams, and find free loopback ports.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace testsupport {

using namespace std::chrono_literals;

// The sandbox database the test script started (TEST_DB_* variables).
struct DbEnv {
    std::string host, port, user, password, name, rootSocket;
    bool available() const { return !host.empty(); }
    static DbEnv fromEnvironment();
};

// A port number that is free for TCP and UDP on loopback right now.
int freePort();

// A fresh empty directory under the system's temp directory.
std::string makeTempDir();

// A fresh directory that goes, with everything in it, when the object does
// (TR_KEEP_TEST_DIRS keeps it for a look after a failure).
class TempDir {
public:
    TempDir() : path_(makeTempDir()) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ServiceProcess {
public:
    // Starts the service binary in `workDir` (a fresh directory when empty)
    // with `env` as its whole environment; `dotenv`, when given, is written
    // to workDir/.env first; `args` follow the program name.
    explicit ServiceProcess(std::map<std::string, std::string> env, std::string workDir = {},
                            std::optional<std::string> dotenv = std::nullopt, std::vector<std::string> args = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& workDir() const { return workDir_; }

    // Everything the process has written so far.
    std::string out() const;
    std::string err() const;

    // Waits until the stream holds `text` (true) or the timeout passes.
    bool waitForOut(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
    bool waitForErr(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
    // Waits until the service accepts a TCP connection on loopback `port`
    // (false on timeout or when the process has ended). The banner is
    // written before the listener is bound, so it cannot tell readiness.
    bool waitServing(int port, std::chrono::milliseconds timeout = 10s);
    // Waits until `text` occurs `count` times in standard output.
    bool waitForOutCount(std::string_view text, size_t count, std::chrono::milliseconds timeout = 10s) const;

    // The exit status once the process has ended, or nullopt on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
    // Ends the process (SIGKILL) if it still runs.
    void kill();

private:
    bool ownsWorkDir_;  // before workDir_: set from the argument before it is moved
    std::string workDir_;
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The environment for a service pointed at the sandbox database, on `port`.
std::map<std::string, std::string> serviceEnv(const DbEnv& db, const std::string& port);

size_t countOccurrences(std::string_view haystack, std::string_view needle);

}  // namespace testsupport
