// The settings that running in production adds: the admin listener, the
// shutdown bound and the dead-letter file. Each is off or at its default
// when unset or empty, so a deployment that sets none behaves as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "common/error.hpp"

namespace app {

inline constexpr Setting adminPortSetting{"ADMIN_PORT", ""};  // empty: no admin listener
inline constexpr Setting adminAddrSetting{"ADMIN_ADDR", "127.0.0.1"};
inline constexpr Setting shutdownTimeoutSetting{"SHUTDOWN_TIMEOUT", "25"};  // seconds
inline constexpr Setting deadLetterFileSetting{"DEAD_LETTER_FILE", ""};     // empty: no dead-letter file
inline constexpr Setting deadLetterMaxMbSetting{"DEAD_LETTER_MAX_MB", "1024"};

struct OperationsSettings {
    std::string adminPort;  // empty: off
    std::string adminAddr;
    std::chrono::seconds shutdownTimeout{25};
    std::string deadLetterFile;  // empty: off
    std::uint64_t deadLetterMaxBytes = 1024ull << 20;
};

// Reads the five settings; a value that is not a whole number where one is
// needed is an error naming the setting, e.g.
// "SHUTDOWN_TIMEOUT: se esperaba un número entero de segundos, no \"x\"".
[[nodiscard]] common::Result<OperationsSettings> readOperationsSettings();

// A whole number 0..max from a setting's text (digits only).
std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max);

}  // namespace app
