// Reading a setting: an unset or empty variable takes the default, anything
// else is used verbatim.
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace app {
namespace {

TEST(ReadSetting, EmptyCountsAsUnset) {
    struct Case {
        std::string name;
        std::optional<std::string> value;  // nullopt: unset
        std::string fallback;
        std::string expected;
    };
    const Case cases[] = {
        {"unset takes the default", std::nullopt, "8191", "8191"},
        {"empty takes the default", "", "8191", "8191"},
        {"set is used verbatim", " 9000 ", "8191", " 9000 "},
        {"unset without a default is empty", std::nullopt, "", ""},
    };
    constexpr const char* variable = "TR_SETTING_UNDER_TEST";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            ASSERT_EQ(::setenv(variable, c.value->c_str(), 1), 0);
        } else {
            ::unsetenv(variable);
        }
        EXPECT_EQ(readSetting(variable, c.fallback), c.expected);
    }
    ::unsetenv(variable);
}

}  // namespace
}  // namespace app
