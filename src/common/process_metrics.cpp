// process_* metrics from /proc/self. Each scrape reads the files afresh,
// through descriptors opened once: when the process has run out of
// descriptors, the moment these figures matter most, a scrape on a kept-alive
// connection still reads them instead of reporting zeros (a CPU counter
// dropping to zero would also read as a restart). The start time is
// computed once.
#include "common/process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string>

namespace common {

namespace {

// Turns the kernel's text files into metric values. At registration the stat files are read once
// to work out the start time, and one shared ProcSelf is created for the callbacks that need live
// figures. Each time the registry renders, those callbacks read again from the start of the open
// file, using pread so that no file position is shared, and parse the text anew. Text that cannot
// be read comes back empty or cut short, which the parser rejects as a whole, and the figures then
// read as zero.
std::string readAll(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

std::string readFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    std::string out = readAll(fd);
    if (fd >= 0) ::close(fd);
    return out;
}

// The whole field must be decimal digits that fit 64 bits: "12a", "-1" and an empty field all give
// nullopt.
std::optional<std::uint64_t> number(std::string_view field) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return v;
}

// This process's /proc files, open for its lifetime.
class ProcSelf {
public:
    // Either open may fail; the destructor and the readers check for that. "self" is resolved
    // here, so after a fork the child's copy would still describe the parent.
    ProcSelf() : stat_(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC)), fds_(::opendir("/proc/self/fd")) {}
    ~ProcSelf() {
        if (stat_ >= 0) ::close(stat_);
        if (fds_) ::closedir(fds_);
    }
    ProcSelf(const ProcSelf&) = delete;
    ProcSelf& operator=(const ProcSelf&) = delete;

    ProcStat stat() const { return parseProcStat(readAll(stat_)).value_or(ProcStat{}); }

    // Every open descriptor, these two included: they are open too.
    double openFds() {
        std::lock_guard lock(mutex_);  // one position in the listing
        if (!fds_) return 0;
        ::rewinddir(fds_);  // the listing is made afresh from the start
        // Entries are named by descriptor number, so the leading-dot test drops just "." and "..".
        double n = 0;
        while (dirent* e = ::readdir(fds_))
            if (e->d_name[0] != '.') ++n;
        return n;
    }

private:
    // Needs no lock, since reads pass their own offset.
    int stat_;
    std::mutex mutex_;
    DIR* fds_;  // guarded by mutex_
};

}  // namespace

// Walks the fields in one pass and keeps five of them. The result is all or nothing, so a caller
// never sees a half-filled struct.
std::optional<ProcStat> parseProcStat(std::string_view text) {
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // Fields after the name, numbered as in proc(5): 3 is the state.
    std::string_view rest = text.substr(close + 1);
    ProcStat st;
    // The process id and the name are fields 1 and 2, so the first word after the parenthesis
    // becomes 3: in "7 (a b) S 1", S is field 3 and 1 is field 4.
    int field = 2;
    std::size_t at = 0;
    bool complete = false;
    while (at < rest.size()) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        // Only separators were left, such as the final line feed.
        if (end == at) break;
        ++field;
        std::string_view f = rest.substr(at, end - at);
        at = end;
        // Stays null for unwanted fields, so the state letter or a negative number elsewhere is
        // never parsed.
        std::uint64_t* target = nullptr;
        switch (field) {
            case 14:
                target = &st.utimeTicks;
                break;
            case 15:
                target = &st.stimeTicks;
                break;
            case 22:
                target = &st.startTicks;
                break;
            case 23:
                target = &st.virtualBytes;
                break;
            case 24:
                target = &st.residentPages;
                break;
            default:
                break;
        }
        if (target) {
            auto v = number(f);
            if (!v) return std::nullopt;
            *target = *v;
            // The highest field wanted; getting here means the four before it were parsed too.
            if (field == 24) complete = true;
        }
    }
    if (!complete) return std::nullopt;
    return st;
}

std::optional<std::uint64_t> parseBootTime(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a line feed still counts.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // The space belongs to the match, and 6 is the length of that prefix, leaving just the
        // digits for number().
        if (line.starts_with("btime ")) return number(line.substr(6));
        at = end + 1;
    }
    return std::nullopt;
}

void registerProcessMetrics(MetricsRegistry& registry) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Stays 0 when either file could not be parsed or the tick rate is unknown.
    double startTime = 0;
    auto self = parseProcStat(readFile("/proc/self/stat"));
    auto boot = parseBootTime(readFile("/proc/stat"));
    // Boot time 1700000000 with 12345 start ticks at 100 per second gives 1700000123.45.
    if (self && boot && ticks > 0)
        startTime = static_cast<double>(*boot) + static_cast<double>(self->startTicks) / ticks;

    // std::function needs copyable callables and ProcSelf cannot be copied, so the callbacks share
    // it. The descriptors close when the last of those callbacks is destroyed.
    auto proc = std::make_shared<ProcSelf>();
    registry.counterCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {},
                             [proc, ticks] {
                                 // 250 user and 50 system ticks at 100 per second give 3 seconds.
                                 auto st = proc->stat();
                                 return ticks > 0 ? static_cast<double>(st.utimeTicks + st.stimeTicks) / ticks : 0;
                             });
    // The kernel gives this figure in pages, unlike the virtual size, which is already in bytes.
    // Each callback does its own read, so figures in one scrape may be moments apart.
    registry.gaugeCallback("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                           [proc, pageSize] { return static_cast<double>(proc->stat().residentPages) * pageSize; });
    registry.gaugeCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                           [proc] { return static_cast<double>(proc->stat().virtualBytes); });
    registry.gaugeCallback("process_open_fds", "Number of open file descriptors.", {},
                           [proc] { return proc->openFds(); });
    registry.gaugeCallback("process_max_fds", "Maximum number of open file descriptors.", {}, [] {
        rlimit lim{};
        // This is the soft limit, asked for at each scrape because it can change while running. A
        // failed call and an unlimited setting both report 0.
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0.0;
        return static_cast<double>(lim.rlim_cur);
    });
    registry.gaugeCallback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {},
                           [startTime] { return startTime; });
}

}  // namespace common
