// The six settings the service reads from its environment, with their
// defaults. A setting is read once, after the settings file has been loaded;
// an empty value counts as unset, so the default applies to it too.
#pragma once

#include <string>
#include <string_view>

namespace app {

struct Setting {
    const char* name;
    std::string_view fallback;
};

inline constexpr Setting serverPortSetting{"SERVER_PORT", "8191"};
inline constexpr Setting dbHostSetting{"DB_HOST", "localhost"};
inline constexpr Setting dbPortSetting{"DB_PORT", "3306"};
inline constexpr Setting dbUserSetting{"DB_USER", "root"};
inline constexpr Setting dbPasswordSetting{"DB_PASSWORD", ""};  // unset or empty: no password
inline constexpr Setting dbNameSetting{"DB_NAME", "flespi_db"};

// The variable's value verbatim, or `fallback` when it is unset or empty.
std::string readSetting(const char* name, std::string_view fallback = {});

inline std::string readSetting(const Setting& setting) { return readSetting(setting.name, setting.fallback); }

}  // namespace app
