// A value's canonical text, failing the test when it has none.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"

namespace jsontest {

inline std::string canonical(const json::Value& v) {
    std::string out;
    auto r = json::writeCanonical(v, out);
    EXPECT_TRUE(r) << r.error().message;
    return out;
}

}  // namespace jsontest
