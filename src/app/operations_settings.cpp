// Reading and checking the production settings.
#include "app/operations_settings.hpp"

namespace app {

std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

common::Result<OperationsSettings> readOperationsSettings() {
    OperationsSettings s;
    s.adminPort = readSetting(adminPortSetting);
    s.adminAddr = readSetting(adminAddrSetting);
    s.deadLetterFile = readSetting(deadLetterFileSetting);

    const std::string timeout = readSetting(shutdownTimeoutSetting);
    auto seconds = parseWholeNumber(timeout, 86400);
    if (!seconds)
        return common::makeError(std::string(shutdownTimeoutSetting.name) +
                                 ": se esperaba un número entero de segundos, no \"" + timeout + "\"");
    s.shutdownTimeout = std::chrono::seconds(*seconds);

    const std::string maxMb = readSetting(deadLetterMaxMbSetting);
    auto mb = parseWholeNumber(maxMb, 1ull << 30);
    if (!mb)
        return common::makeError(std::string(deadLetterMaxMbSetting.name) +
                                 ": se esperaba un número entero de MB, no \"" + maxMb + "\"");
    s.deadLetterMaxBytes = *mb << 20;
    return s;
}

}  // namespace app
