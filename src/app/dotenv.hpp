// The settings file reader: parses the text of a ".env" file into name/value
// pairs and copies them into the process environment without replacing what
// the environment already holds. Reading the settings themselves (and their
// defaults) is settings.hpp's job.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace app {

// Name -> value, in the order the names sort; a later assignment in the file
// has already replaced an earlier one.
using DotenvMap = std::map<std::string, std::string>;

// Parses the whole text of a settings file. Every CR directly before an LF is
// dropped first. Fails at the first malformed statement (a name byte outside
// the allowed set, an unterminated quote, a trailing bare "export"); the
// error text is for debugging only and is never shown to users.
[[nodiscard]] common::Result<DotenvMap> parseDotenv(std::string_view text);

// Copies `values` into the process environment. A name already present in
// the environment (even with an empty value) is left alone; a pair the
// environment cannot take (empty name, NUL or "=" in the name, NUL in the
// value) is skipped silently.
void applyDotenv(const DotenvMap& values);

// Reads the file at `path` (relative to the working directory) whole, parses
// it and applies it. All or nothing: returns false, having changed nothing,
// when the file is missing, unreadable or malformed.
[[nodiscard]] bool loadDotenv(const std::string& path = ".env");

}  // namespace app
