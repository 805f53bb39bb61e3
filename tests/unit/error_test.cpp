#include "error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velor {
namespace {

TEST(AppErrorTest, CompactWriterKeepsDeclaredOrderAndNulls) {
    auto e = AppError::make(ErrorCode::not_found, "The cluster was not found.");
    EXPECT_EQ(e.serialize_compact(),
              R"({"code":"not_found","message":"The cluster was not found.","detail":null,"hint":null})");
}

TEST(AppErrorTest, LaterDetailAndHintReplaceEarlierOnes) {
    auto e = AppError::make(ErrorCode::io, "x").with_detail("one").with_detail("two").with_hint(
        "h1").with_hint("h2");
    EXPECT_EQ(e.detail(), "two");
    EXPECT_EQ(e.hint(), "h2");
}

TEST(AppErrorTest, EveryCodeHasItsWireName) {
    const char* names[] = {"internal", "invalid_input", "not_found", "io", "kubeconfig_invalid",
                           "vault", "keyring", "dns", "tls", "unauthorized", "forbidden",
                           "timeout", "proxy", "connection", "conflict", "stale"};
    for (int i = 0; i < error_code_count; ++i) {
        auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(error_code_name(code), names[i]);
        EXPECT_EQ(error_code_from_name(names[i]), code);
    }
    EXPECT_EQ(error_code_from_name("Stale"), std::nullopt);
}

TEST(AppErrorTest, ConversionsCarryStandardMessageAndHint) {
    auto poison = from_poison_error();
    EXPECT_EQ(poison.code(), ErrorCode::internal);
    EXPECT_EQ(poison.message(), internal_message);
    EXPECT_EQ(poison.hint(), std::string(internal_hint));
    EXPECT_EQ(poison.detail(), "poisoned lock: another task failed inside");

    auto empty = from_string("");
    ASSERT_TRUE(empty.detail().has_value());
    EXPECT_EQ(*empty.detail(), "");

    auto io = from_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.code(), ErrorCode::io);
    EXPECT_EQ(io.message(), "A file could not be read or written.");
    EXPECT_FALSE(io.hint().has_value());
    EXPECT_NE(io.detail()->find("os error 2"), std::string::npos);
}

TEST(AppErrorTest, JsonValueHasFourMembers) {
    auto j = AppError::make(ErrorCode::stale, "Changed.").to_json();
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["code"], "stale");
    EXPECT_TRUE(j["detail"].is_null());
    EXPECT_TRUE(j["hint"].is_null());
}

TEST(ResultTest, CarriesValueOrError) {
    Result<int> good = 3;
    Result<int> bad = AppError::make(ErrorCode::invalid_input, "Bad.");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), ErrorCode::invalid_input);
    Status s;
    EXPECT_TRUE(s.ok());
}

} // namespace
} // namespace velor
