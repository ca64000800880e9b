// Reading one setting from the process environment. The test is on the
// value's length, not on whether the variable exists: a variable that is
// present but empty takes the default like an absent one.
#include "app/settings.hpp"

#include <cstdlib>

namespace app {

std::string readSetting(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::string(fallback);
    return value;
}

}  // namespace app
