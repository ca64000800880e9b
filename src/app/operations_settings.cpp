// Reading and checking the production settings.
#include "app/operations_settings.hpp"

#include "common/text.hpp"

namespace app {

// The bound is inclusive, and nullopt stands for text that is not a number as well as for one
// above `max`, so callers report both with the same message.
std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max) {
    return common::decimalNumber(text, max);
}

common::Result<OperationsSettings> readOperationsSettings() {
    OperationsSettings s;
    s.adminPort = readSetting(adminPortSetting);
    s.adminAddr = readSetting(adminAddrSetting);
    s.deadLetterFile = readSetting(deadLetterFileSetting);

    const std::string timeout = readSetting(shutdownTimeoutSetting);
    // At most one day: "86400" passes, "86401" is refused, and "0" is accepted as a bound of zero
    // seconds.
    auto seconds = parseWholeNumber(timeout, 86400);
    if (!seconds)
        return common::makeError(std::string(shutdownTimeoutSetting.name) +
                                 ": se esperaba un número entero de segundos, no \"" + timeout + "\"");
    s.shutdownTimeout = std::chrono::seconds(*seconds);

    const std::string maxMb = readSetting(deadLetterMaxMbSetting);
    // The cap of 2^30 MB keeps the shift to bytes below at 2^50 or less, well inside 64 bits.
    auto mb = parseWholeNumber(maxMb, 1ull << 30);
    if (!mb)
        return common::makeError(std::string(deadLetterMaxMbSetting.name) +
                                 ": se esperaba un número entero de MB, no \"" + maxMb + "\"");
    // MB to bytes: the default "1024" becomes 1073741824.
    s.deadLetterMaxBytes = *mb << 20;
    return s;
}

}  // namespace app
