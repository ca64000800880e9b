// Test helper for the intake unit tests: captures standard output and
// standard error into one file while it lives, so the relative order of
// console and log lines shows; log timestamps become "LOG".
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/service.hpp"

namespace intaketest {

class Transcript {
public:
    Transcript() {
        std::fflush(stdout);
        std::fflush(stderr);
        path_ = dir_.path() + "/transcript";
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~Transcript() { restore(); }
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    std::string finish() {
        restore();
        std::string text;
        int fd = ::open(path_.c_str(), O_RDONLY);
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )", std::regex::multiline);
        return std::regex_replace(text, stamp, "LOG ");
    }

private:
    void restore() {
        if (savedOut_ < 0) return;
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    testsupport::TempDir dir_;
    std::string path_;
    int savedOut_ = -1, savedErr_ = -1;
};

}  // namespace intaketest
