/*
 * Checks the application error record: how its code, message, optional detail and hint are built,
 * redacted and written out. Records come from AppError::make or from the conversion helpers, most
 * of which map a foreign failure to the internal code with one fixed message and hint and keep the
 * source text as detail. Three output paths are pinned: the hand-written compact writer (declared
 * member order, nulls kept, escaping), to_json with the nlohmann conversions, and
 * app_error_to_ipc, whose members come out sorted by name.
 */
#include "error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velor {
namespace {

// The compact writer emits code, message, detail, hint in that order and writes absent optionals
// as null instead of dropping them; the string is compared byte for byte, so any added whitespace
// fails it.
TEST(AppErrorTest, CompactWriterKeepsDeclaredOrderAndNulls) {
    auto e = AppError::make(ErrorCode::not_found, "The cluster was not found.");
    EXPECT_EQ(
        e.serialize_compact(),
        R"({"code":"not_found","message":"The cluster was not found.","detail":null,"hint":null})");
}

// with_detail and with_hint overwrite rather than append, so a chain keeps only the last value of
// each.
TEST(AppErrorTest, LaterDetailAndHintReplaceEarlierOnes) {
    auto e = AppError::make(ErrorCode::io, "x")
                 .with_detail("one")
                 .with_detail("two")
                 .with_hint("h1")
                 .with_hint("h2");
    EXPECT_EQ(e.detail(), "two");
    EXPECT_EQ(e.hint(), "h2");
}

TEST(AppErrorTest, EveryCodeHasItsWireName) {
    // Names are listed in enumerator order: entry i must be the wire name of ErrorCode i, so the
    // table needs error_code_count entries at matching positions.
    const char* names[] = {
        "internal", "invalid_input", "not_found", "io",           "kubeconfig_invalid", "vault",
        "keyring",  "dns",           "tls",       "unauthorized", "forbidden",          "timeout",
        "proxy",    "connection",    "conflict",  "stale"};
    for (int i = 0; i < error_code_count; ++i) {
        auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(error_code_name(code), names[i]);
        EXPECT_EQ(error_code_from_name(names[i]), code);
    }
    // Lookup is case-sensitive: a capitalised name yields no code.
    EXPECT_EQ(error_code_from_name("Stale"), std::nullopt);
}

TEST(AppErrorTest, ConversionsCarryStandardMessageAndHint) {
    // A poisoned lock becomes an internal error carrying the shared internal_message and
    // internal_hint constants plus a fixed detail text.
    auto poison = from_poison_error();
    EXPECT_EQ(poison.code(), ErrorCode::internal);
    EXPECT_EQ(poison.message(), internal_message);
    EXPECT_EQ(poison.hint(), std::string(internal_hint));
    EXPECT_EQ(poison.detail(), "poisoned lock: another task failed inside");

    // An empty source string still gives a detail that is present but empty, not an absent one.
    auto empty = from_string("");
    ASSERT_TRUE(empty.detail().has_value());
    EXPECT_EQ(*empty.detail(), "");

    // I/O errors keep their own io code and message and carry no hint; the detail includes the OS
    // error number, here "os error 2".
    auto io = from_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.code(), ErrorCode::io);
    EXPECT_EQ(io.message(), "A file could not be read or written.");
    EXPECT_FALSE(io.hint().has_value());
    EXPECT_NE(io.detail()->find("os error 2"), std::string::npos);
}

// to_json keeps all four members even when detail and hint are absent, writing them as JSON null.
TEST(AppErrorTest, JsonValueHasFourMembers) {
    auto j = AppError::make(ErrorCode::stale, "Changed.").to_json();
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["code"], "stale");
    EXPECT_TRUE(j["detail"].is_null());
    EXPECT_TRUE(j["hint"].is_null());
}

// Redaction applies only to the detail: the same secret-looking text in the message and hint
// passes through unchanged.
TEST(AppErrorTest, OnlyTheDetailIsRedacted) {
    const std::string header = "Authorization: Bearer abc.def";
    auto e = AppError::make(ErrorCode::unauthorized, "token sk-bearer abc")
                 .with_detail("request failed: bearer abc.def")
                 .with_hint(header);
    EXPECT_EQ(e.detail(), "request failed: Bearer [REDACTED]");
    EXPECT_EQ(e.message(), "token sk-bearer abc");
    EXPECT_EQ(e.hint(), header);

    // with_detail also works on an lvalue; the second call replaces the first, so the password
    // text is gone and only the token text remains, redacted.
    AppError lvalue(ErrorCode::io, "x");
    lvalue.with_detail("password=hunter2").with_detail("token=abc");
    EXPECT_EQ(lvalue.detail(), "token=[REDACTED]");
}

// One helper's result paired with the detail it should keep; name labels the failing case in the
// loop output.
struct ConversionCase {
    const char* name;
    AppError error;
    std::string detail;
};

TEST(AppErrorTest, ConversionsTakeTheirDetailFromTheSource) {
    const std::vector<ConversionCase> cases = {
        {"internal_error", internal_error("cache file damaged"), "cache file damaged"},
        {"json", from_json_error("syntax error at line 1 column 2"),
         "syntax error at line 1 column 2"},
        {"base64", from_base64_error("Invalid symbol 35, offset 3."),
         "Invalid symbol 35, offset 3."},
        {"runtime", from_runtime_error("window not found"), "window not found"},
        {"string", from_string("plain"), "plain"},
        {"dialog", from_dialog_path_error("URL is not a valid path"), "URL is not a valid path"},
        {"url", from_url_error("relative URL without a base"), "relative URL without a base"},
        {"io_internal", from_io_error_internal(std::make_error_code(std::errc::address_in_use)),
         io_error_text(std::make_error_code(std::errc::address_in_use))},
        {"int", from_int_conversion_error(), "out of range integral type conversion attempted"},
        {"yaml", from_yaml_error("emitter error"), "emitter error"},
        {"join", from_join_error("task was cancelled"), "task was cancelled"},
        {"query", from_query_encoding_error("invalid HTTP header name"),
         "invalid HTTP header name"},
        {"redacted", from_string("upstream said token=abc"), "upstream said token=[REDACTED]"},
    };
    // Every helper in the table, including from_io_error_internal, gives the same internal code,
    // message and hint, so only the detail tells them apart; the last case shows from_string
    // redacts too.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), ErrorCode::internal) << c.name;
        EXPECT_EQ(c.error.message(), "Something went wrong inside Velor.") << c.name;
        EXPECT_EQ(c.error.hint(),
                  "Try again. If it keeps happening, send the log file to the Velor maintainers.")
            << c.name;
        EXPECT_EQ(c.error.detail(), c.detail) << c.name;
    }
    // io_error_text is the system message followed by the OS error number in parentheses.
    EXPECT_EQ(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              "No such file or directory (os error 2)");
}

// serialize_app_error_compact appends to an existing buffer, so a record can be embedded in a
// larger hand-built object; quotes, newline and backslash are escaped, and the invalid byte 0xFF
// becomes the UTF-8 encoding of U+FFFD.
TEST(AppErrorTest, CompactWriterEscapesAndAppends) {
    auto e = AppError::make(ErrorCode::invalid_input, "Bad \"name\".\n")
                 .with_detail("bytes \xff here")
                 .with_hint("Use a\\b.");
    std::string out = R"({"type":"error","error":)";
    serialize_app_error_compact(e, out);
    out += '}';
    EXPECT_EQ(out, "{\"type\":\"error\",\"error\":{\"code\":\"invalid_input\",\"message\":"
                   "\"Bad \\\"name\\\".\\n\",\"detail\":\"bytes \xEF\xBF\xBD here\","
                   "\"hint\":\"Use a\\\\b.\"}}");
    // Parsing the whole buffer proves the appended text forms valid JSON.
    EXPECT_EQ(nlohmann::json::parse(out)["error"]["detail"], "bytes \uFFFD here");
}

// An ErrorCode converts to a plain JSON string holding its wire name, both alone and as a member
// value.
TEST(AppErrorTest, CodeAloneIsItsWireNameAsJson) {
    EXPECT_EQ(nlohmann::json(ErrorCode::stale).dump(), R"("stale")");
    EXPECT_EQ(nlohmann::json(ErrorCode::kubeconfig_invalid).dump(), R"("kubeconfig_invalid")");
    nlohmann::json entry = {{"error", ErrorCode::forbidden}};
    EXPECT_EQ(entry.dump(), R"({"error":"forbidden"})");
}

TEST(AppErrorTest, IpcPayloadIsTheRecordOrderedByName) {
    auto payload = app_error_to_ipc(
        AppError::make(ErrorCode::io, "A file could not be read or written.").with_detail("gone"));
    // nlohmann objects keep members in a sorted map, so the payload dumps them alphabetically,
    // unlike the compact writer's declared order.
    EXPECT_EQ(payload.dump(), R"({"code":"io","detail":"gone","hint":null,"message":)"
                              R"("A file could not be read or written."})");

    // Texts that are not UTF-8 still give a payload the front end can receive.
    auto odd = app_error_to_ipc(AppError::make(ErrorCode::internal, "bad \xc3"));
    // A lone 0xC3 lead byte is replaced by U+FFFD in the payload, so dump, which throws on invalid
    // UTF-8 by default, succeeds.
    EXPECT_EQ(odd["message"], "bad \uFFFD");
    EXPECT_NO_THROW((void)odd.dump());

    // A record inside a free-form JSON value is written like the payload.
    const auto dns = AppError::make(ErrorCode::dns, "No host.");
    // The nlohmann conversion of a record equals to_json, so a record nested in other JSON has the
    // same shape as the payload.
    EXPECT_EQ(nlohmann::json(dns), dns.to_json());
}

TEST(ResultTest, CarriesValueOrError) {
    // Result converts implicitly from either a value or an AppError, and ok() tells which one it
    // holds; a default-constructed Status counts as success.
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
