// Log requests (reading, checks, query), the plain words for logs that cannot be opened, the
// event texts and the splitting of a log body into lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/logs.hpp"

namespace velor::kube {
namespace {

using nlohmann::json;

const common::UtcTime now{1704067200, 0}; // 2024-01-01T00:00:00Z

// Builds a request that passes every check untouched (the "plain" case), so each case below
// differs from it only in the field it tests.
LogRequest request_for(std::string pod = "web-1") {
    LogRequest request;
    request.namespace_ = "shop";
    request.pod = std::move(pod);
    return request;
}

TEST(LogRequestReading, ObjectsAndArraysOfNine) {
    json minimal = {{"namespace", "shop"}, {"pod", "web-1"}, {"previous", false},
                    {"follow", true},      {"timestamps", false}, {"extra", 1}};
    // Unknown keys such as "extra" are ignored, and a missing container reads as nullopt rather
    // than as an empty name.
    auto read = read_log_request(minimal);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->container, std::nullopt);
    EXPECT_TRUE(read->follow);

    // The array form takes its nine values by position; the reader accepts a tail of -1 as it
    // stands, because ranges are checked later by check_log_request.
    json full = json::array({"shop", "web-1", "app", true, 60, nullptr, -1, false, true});
    auto array = read_log_request(full);
    ASSERT_TRUE(array.ok());
    EXPECT_EQ(array->container, "app");
    EXPECT_EQ(array->since_seconds, 60);
    EXPECT_EQ(array->tail_lines, -1);
    EXPECT_TRUE(array->timestamps);

    // Refused in turn: an array of eight values, an object without follow, a fractional tail, a
    // since of 2^63 (one past the largest signed 64-bit value), a numeric pod and a bare string.
    const json refused[] = {
        json::array({"shop", "web-1", nullptr, true, nullptr, nullptr, nullptr, false}),
        {{"namespace", "shop"}, {"pod", "web-1"}, {"previous", false}, {"timestamps", false}},
        {{"namespace", "shop"}, {"pod", "web-1"}, {"previous", false}, {"follow", true},
         {"timestamps", false}, {"tailLines", 1.5}},
        {{"namespace", "shop"}, {"pod", "web-1"}, {"previous", false}, {"follow", true},
         {"timestamps", false}, {"sinceSeconds", 9223372036854775808ull}},
        {{"namespace", "shop"}, {"pod", 7}, {"previous", false}, {"follow", true},
         {"timestamps", false}},
        json("shop/web-1"),
    };
    for (const auto& value : refused)
        EXPECT_FALSE(read_log_request(value).ok()) << value.dump();
}

TEST(LogRequestChecks, RefusalsAndTheirTexts) {
    struct Case {
        const char* what;
        LogRequest request;
        const char* message; // nullptr: passes
        // Expected detail; nullptr skips the comparison.
        const char* detail;
    };
    // Applies one change to a plain request, so the case differs from the passing baseline in just
    // that field.
    auto with = [](auto change) {
        auto request = request_for();
        change(request);
        return request;
    };
    // Zero is refused for since but allowed for tail. Against the fixed now, a start four minutes
    // ahead still passes while one an hour ahead is refused. The +01:00 offset puts that start
    // half an hour before now. A dotted pod name passes, but an empty label between two dots does
    // not, and any dot is refused in a container name.
    const Case cases[] = {
        {"plain", request_for(), nullptr, nullptr},
        {"since 0", with([](auto& r) { r.since_seconds = 0; }), "Since and tail must be positive.", nullptr},
        {"since -5", with([](auto& r) { r.since_seconds = -5; }), "Since and tail must be positive.", nullptr},
        {"tail -1", with([](auto& r) { r.tail_lines = -1; }), "Since and tail must be positive.", nullptr},
        {"tail 0", with([](auto& r) { r.tail_lines = 0; }), nullptr, nullptr},
        {"both starts", with([](auto& r) { r.since_seconds = 5; r.since_time = "2023-12-31T23:00:00Z"; }),
         "Give either a relative or an absolute start, not both.", "2023-12-31T23:00:00Z"},
        {"no date", with([](auto& r) { r.since_time = "yesterday"; }),
         "The start time is not a valid date and time.", "yesterday"},
        {"an hour ahead", with([](auto& r) { r.since_time = "2024-01-01T01:00:00Z"; }),
         "The start time is in the future.", "2024-01-01T01:00:00Z"},
        {"four minutes ahead", with([](auto& r) { r.since_time = "2024-01-01T00:04:00Z"; }), nullptr, nullptr},
        {"offset", with([](auto& r) { r.since_time = "2024-01-01T00:30:00+01:00"; }), nullptr, nullptr},
        {"capital pod", request_for("Web-1"), "This is not a valid pod name.", "Web-1"},
        {"long pod", request_for(std::string(254, 'a')), "This is not a valid pod name.", nullptr},
        {"dotted pod", request_for("web.v2.a-1"), nullptr, nullptr},
        {"empty label", request_for("web..a"), "This is not a valid pod name.", "web..a"},
        {"dotted container", with([](auto& r) { r.container = "app.v2"; }),
         "This is not a valid container name.", "app.v2"},
        {"long container", with([](auto& r) { r.container = std::string(64, 'c'); }),
         "This is not a valid container name.", nullptr},
        {"bad namespace", with([](auto& r) { r.namespace_ = "Shop"; }),
         "This is not a valid namespace name.", "Shop"},
        {"names before numbers", with([](auto& r) { r.pod = "X"; r.since_seconds = 0; }),
         "This is not a valid pod name.", "X"},
    };
    // The last case has both a bad pod and a zero since and expects the pod message, so names are
    // checked before numbers.
    for (const auto& c : cases) {
        auto checked = check_log_request(c.request, now);
        if (!c.message) {
            // The refusal's text is printed only when the expectation fails, to show why a passing
            // case was refused.
            EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error().serialize_compact();
            continue;
        }
        ASSERT_FALSE(checked.ok()) << c.what;
        // Every refusal uses invalid_input, so only the message and, where given, the detail tell
        // them apart.
        EXPECT_EQ(checked.error().code(), ErrorCode::invalid_input) << c.what;
        EXPECT_EQ(checked.error().message(), c.message) << c.what;
        if (c.detail)
            EXPECT_EQ(checked.error().detail(), c.detail) << c.what;
    }
}

TEST(LogQuery, ParametersOfARequest) {
    auto request = request_for();
    request.container = "app";
    request.follow = true;
    request.tail_lines = 500000;
    // The +01:00 offset is turned into UTC and the half second is dropped, while the tail of
    // 500000 is capped at 100000.
    request.since_time = "2023-12-31T23:00:00.5+01:00";
    // The maps are compared whole, so an extra or missing key fails as well; pretty is sent as
    // false.
    QueryParams expected = {{"container", "app"},  {"follow", "true"},
                            {"previous", "false"}, {"sinceTime", "2023-12-31T22:00:00Z"},
                            {"tailLines", "100000"}, {"timestamps", "false"},
                            {"pretty", "false"}};
    EXPECT_EQ(log_params_for(request), expected);

    auto plain = request_for();
    plain.previous = true;
    plain.timestamps = true;
    plain.since_seconds = 30;
    plain.tail_lines = 0;
    // With no container the key is left out, sinceSeconds takes the place of sinceTime, and a tail
    // of 0 is still sent.
    QueryParams plain_expected = {{"follow", "false"},   {"previous", "true"},
                                  {"sinceSeconds", "30"}, {"tailLines", "0"},
                                  {"timestamps", "true"}, {"pretty", "false"}};
    EXPECT_EQ(log_params_for(plain), plain_expected);
    // The path holds only namespace and pod; the container goes in the query parameters.
    EXPECT_EQ(log_path_for(plain), "/api/v1/namespaces/shop/pods/web-1/log");
}

TEST(LogOpenFailures, PlainWordsForTheUsualRefusals) {
    auto bad_request = [](std::string message) {
        // Each refusal arrives as a 400 BadRequest status whose message text is what
        // explain_log_error matches.
        return ClusterFailure::from_status(ApiStatus{400, "BadRequest", std::move(message)});
    };
    struct Case {
        ClusterFailure failure;
        bool previous;
        ErrorCode code;
        const char* message;
        std::optional<std::string> hint;
    };
    // The previous flag changes only the hint for a container still being created, pointing to the
    // previous run for the cause. A missing previous run and a container not yet started both map
    // to not_found. A pod with several containers maps to invalid_input with no hint.
    const Case cases[] = {
        {bad_request("previous terminated container \"app\" in pod \"web\" not found"), true,
         ErrorCode::not_found, "There is no previous run of this container.",
         "It has not restarted since it was created, or the old run was cleaned up."},
        {bad_request("container \"app\" in pod \"web\" is waiting to start: ContainerCreating"),
         false, ErrorCode::not_found, "The container has not started yet.",
         "Its logs appear once it runs."},
        {bad_request("Container \"app\" is in ContainerCreating"), true, ErrorCode::not_found,
         "The container has not started yet.", "Switch to the previous run to see why it failed."},
        {bad_request("A container name must be specified for pod web, choose one of: [a b]"),
         false, ErrorCode::invalid_input, "Choose a container.", std::nullopt},
    };
    for (const auto& c : cases) {
        auto error = explain_log_error(c.failure, c.previous);
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.message(), c.message);
        // The server's own message is kept as the detail.
        EXPECT_EQ(error.detail(), c.failure.status->message);
        EXPECT_EQ(error.hint(), c.hint);
    }
    // A message that matches none of these texts, or a status other than 400, gets exactly the
    // general classification.
    auto other = bad_request("something else entirely");
    EXPECT_EQ(explain_log_error(other, false), classify_cluster_error(other));
    auto missing = ClusterFailure::from_status(ApiStatus{404, "NotFound", "pods \"x\" not found"});
    EXPECT_EQ(explain_log_error(missing, false), classify_cluster_error(missing));
}

TEST(LogEvents, CompactTexts) {
    // Events are compact JSON with the type first.
    EXPECT_EQ(log_started_event(), R"({"type":"started"})");
    EXPECT_EQ(log_end_event(), R"({"type":"end"})");
    // Empty lines are kept and quotes are escaped.
    EXPECT_EQ(log_lines_event({"a", "", "q\"uote"}), R"({"type":"lines","lines":["a","","q\"uote"]})");
    auto error = AppError::make(ErrorCode::connection, "The log stream broke off.")
                     .with_hint("Start it again; Velor shows what arrived so far.");
    // An error carries all four fields in this order, and a missing detail is written as null
    // rather than left out.
    EXPECT_EQ(log_error_event(error),
              R"({"type":"error","error":{"code":"connection","message":"The log stream broke off.","detail":null,"hint":"Start it again; Velor shows what arrived so far."}})");
}

// Feeds the chunks in order and then calls finish, so a last line without a newline is still
// emitted.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
    LogLineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : chunks)
        splitter.feed(chunk, lines);
    splitter.finish(lines);
    return lines;
}

// Every way of cutting the body into two reads gives the same lines.
void expect_same_at_every_split(const std::string& body, const std::vector<std::string>& lines) {
    // After a single read, every cut is tried, including both ends, where one of the two reads is
    // empty.
    EXPECT_EQ(split({body}), lines);
    for (std::size_t at = 0; at <= body.size(); ++at)
        ASSERT_EQ(split({body.substr(0, at), body.substr(at)}), lines) << "split at " << at;
}

TEST(LogLines, LineEndsAndCarriageReturns) {
    // Both CRLF and LF end a line, and the empty line between two newlines is kept.
    expect_same_at_every_split("a\r\nb\n\nc", {"a", "b", "", "c"});
    // Only the carriage return directly before the newline is stripped, so the earlier one stays
    // in the line.
    expect_same_at_every_split("x\r\r\n", {"x\r"});
    // A lone newline yields one empty line.
    expect_same_at_every_split("\n", {""});
    // An empty read, or no read at all, yields no line, because finish emits nothing when no bytes
    // are pending.
    EXPECT_TRUE(split({""}).empty());
    EXPECT_TRUE(split({}).empty());
}

TEST(LogLines, Utf8SplitBetweenReadsArrivesWhole) {
    // Two-, three- and four-byte sequences, so many of the cuts fall inside a character.
    const std::string body = "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\x80\n";
    // A cut inside a sequence must not turn into replacement characters: the splitter keeps the
    // partial bytes until the rest arrives.
    expect_same_at_every_split(body, {"grüß € 🚀"});
    // One byte per read.
    std::vector<std::string> bytes;
    for (char c : body)
        bytes.emplace_back(1, c);
    EXPECT_EQ(split(bytes), std::vector<std::string>{"grüß € 🚀"});
}

TEST(LogLines, InvalidBytesBecomeReplacementCharacters) {
    // An invalid byte mid-line, a three-byte sequence cut short by the newline, and a lone lead
    // byte at the end each become one U+FFFD (three bytes). The last of these appears only when
    // finish runs.
    expect_same_at_every_split("a\xff" "b\n\xe2\x82\n\xc3", {"a\xef\xbf\xbd" "b", "\xef\xbf\xbd",
                                                          "\xef\xbf\xbd"});
}

TEST(LogLines, LongLinesStopAtTheLimitWithAMarker) {
    std::string long_line(20000, 'x');
    // The 20000-byte line arrives as reads of 7000, 9000 and 4000 bytes, so the limit of 16384 is
    // crossed inside the second read; the marker still reports the full length.
    auto lines = split({long_line.substr(0, 7000), long_line.substr(7000, 9000),
                        long_line.substr(16000) + "\nnext\n"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(16384, 'x') + " \u2026 [line cut, 20000 bytes]");
    EXPECT_EQ(lines[1], "next");

    // Exactly the limit, and the limit plus a carriage return, are whole lines.
    EXPECT_EQ(split({std::string(16384, 'y') + "\n"}), std::vector<std::string>{std::string(16384, 'y')});
    // The carriage return is stripped before the length is measured, so 16384 bytes plus CRLF are
    // not cut.
    EXPECT_EQ(split({std::string(16384, 'y') + "\r\n"}), std::vector<std::string>{std::string(16384, 'y')});
    // One byte over the limit, with no newline, is cut when finish emits the pending line.
    EXPECT_EQ(split({std::string(16385, 'y')}),
              std::vector<std::string>{std::string(16384, 'y') + " \u2026 [line cut, 16385 bytes]"});

    // A character across the limit is left out whole.
    std::string wide = std::string(16383, 'z') + "\xc3\xa9" + "tail";
    // The two-byte character would end at byte 16385, so it is dropped and 16383 bytes are kept;
    // the count is 16383 + 2 + 4 = 16389.
    EXPECT_EQ(split({wide}),
              std::vector<std::string>{std::string(16383, 'z') + " \u2026 [line cut, 16389 bytes]"});

    // The length counts decoded bytes: each invalid byte became three.
    std::string invalid(6000, '\xff');
    // 6000 invalid bytes decode to 6000 × 3 = 18000 bytes of U+FFFD, and that decoded length is
    // what the marker reports.
    auto cut = split({invalid});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_TRUE(cut[0].ends_with(" \u2026 [line cut, 18000 bytes]")) << cut[0].substr(16384);
}

TEST(LogLines, AFollowedEndlessLineKeepsOnlyItsStart) {
    LogLineSplitter splitter;
    std::vector<std::string> lines;
    const std::string chunk(65536, 'q');
    // 64 reads of 65536 bytes, with no newline, give 4194304 bytes, and no line is emitted until a
    // newline arrives.
    for (int i = 0; i < 64; ++i)
        splitter.feed(chunk, lines);
    EXPECT_TRUE(lines.empty());
    splitter.feed("\n", lines);
    ASSERT_EQ(lines.size(), 1u);
    // The marker counts every byte received, while the kept text stops at the limit.
    EXPECT_EQ(lines[0], std::string(16384, 'q') + " \u2026 [line cut, 4194304 bytes]");
}

} // namespace
} // namespace velor::kube
