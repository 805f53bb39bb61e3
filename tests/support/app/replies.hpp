// The reply of a command call a test expects to resolve or to fail, parsed.
#pragma once

#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib.hpp"

namespace velor::test {

// The parsed reply when the call ended as `expected`; otherwise a failed expectation naming
// `what` and null.
inline nlohmann::json reply_as(const CallResult& result, CallResult::Kind expected,
                               std::string_view what = {}) {
    EXPECT_EQ(result.kind, expected) << what << (what.empty() ? "" : ": ") << result.text;
    return result.kind == expected ? nlohmann::json::parse(result.text) : nlohmann::json();
}

inline nlohmann::json resolved_reply(const CallResult& result, std::string_view what = {}) {
    return reply_as(result, CallResult::Kind::resolved, what);
}

// The error object of a call that must fail.
inline nlohmann::json failed_reply(const CallResult& result, std::string_view what = {}) {
    return reply_as(result, CallResult::Kind::failed, what);
}

} // namespace velor::test
