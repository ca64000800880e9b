// The command line: no argument runs the service as always; --version,
// --help and --check are the only flags. What each prints lives here so the
// texts are in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Command { serve, version, help, check, usageError };

struct CommandLine {
    Command command = Command::serve;
    std::string error;  // for usageError: the line to print on standard error
};

CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// "telematics-receiver <version>".
std::string versionText();

// The flags, then every setting with its default, then the signals.
std::string helpText();

// The status of a usage error.
inline constexpr int usageExitStatus = 2;

}  // namespace app
