// process_* metrics from /proc/self. Each scrape reads the files afresh;
// the start time is computed once.
#include "common/process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace common {

namespace {

std::string readFile(const char* path) {
    std::string out;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::uint64_t> number(std::string_view field) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return v;
}

double openFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    double n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // Fields after the name, numbered as in proc(5): 3 is the state.
    std::string_view rest = text.substr(close + 1);
    ProcStat st;
    int field = 2;
    std::size_t at = 0;
    bool complete = false;
    while (at < rest.size()) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end == at) break;
        ++field;
        std::string_view f = rest.substr(at, end - at);
        at = end;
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
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with("btime ")) return number(line.substr(6));
        at = end + 1;
    }
    return std::nullopt;
}

void registerProcessMetrics(MetricsRegistry& registry) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    double startTime = 0;
    auto self = parseProcStat(readFile("/proc/self/stat"));
    auto boot = parseBootTime(readFile("/proc/stat"));
    if (self && boot && ticks > 0)
        startTime = static_cast<double>(*boot) + static_cast<double>(self->startTicks) / ticks;

    auto stat = [] { return parseProcStat(readFile("/proc/self/stat")).value_or(ProcStat{}); };
    registry.counterCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {},
                             [stat, ticks] {
                                 auto st = stat();
                                 return ticks > 0 ? static_cast<double>(st.utimeTicks + st.stimeTicks) / ticks : 0;
                             });
    registry.gaugeCallback("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                           [stat, pageSize] { return static_cast<double>(stat().residentPages) * pageSize; });
    registry.gaugeCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                           [stat] { return static_cast<double>(stat().virtualBytes); });
    registry.gaugeCallback("process_open_fds", "Number of open file descriptors.", {}, openFds);
    registry.gaugeCallback("process_max_fds", "Maximum number of open file descriptors.", {}, [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0.0;
        return static_cast<double>(lim.rlim_cur);
    });
    registry.gaugeCallback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {},
                           [startTime] { return startTime; });
}

}  // namespace common
