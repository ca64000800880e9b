// The standard process_* metrics of a Linux process, read from /proc at
// rendering time: CPU seconds, resident and virtual memory, open and maximum
// descriptors, start time. The parsers take the files' text so tests can
// feed them fixed samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/metrics.hpp"

namespace common {

struct ProcStat {
    std::uint64_t utimeTicks = 0, stimeTicks = 0;
    std::uint64_t startTicks = 0;  // since boot
    std::uint64_t virtualBytes = 0;
    std::uint64_t residentPages = 0;
};

// /proc/<pid>/stat; the command name may hold spaces and parentheses, so the
// fields are counted from its last ")".
std::optional<ProcStat> parseProcStat(std::string_view text);

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<std::uint64_t> parseBootTime(std::string_view text);

// Registers process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds for this process.
void registerProcessMetrics(MetricsRegistry& registry);

}  // namespace common
