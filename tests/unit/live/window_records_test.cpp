/*
 * Tests the readers that turn front-end JSON into a window view and a window context, and the
 * shared helpers for text order, time parsing and row metadata. A view may come as an object with
 * named fields or as a ten-element array in the order full_view uses, and both must read to the
 * same value. The readers refuse out-of-range or wrongly typed fields. The context is built into
 * lookups keyed by namespace/name.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/window/pods.hpp"
#include "kube/window/records.hpp"

namespace velor::kube::window {
namespace {

using nlohmann::json;

// The fields are written in the positions the array form uses: filter, caseSensitive, regex,
// quick, sortColumn, desc, pin, offset, limit, keep.
json full_view() {
    return json{
        {"filter", "web"},      {"caseSensitive", false}, {"regex", false}, {"quick", "attention"},
        {"sortColumn", "name"}, {"desc", true},           {"pin", false},   {"offset", 5},
        {"limit", 50},          {"keep", {"u1"}}};
}

TEST(WindowViewReader, ReadsObjectAndArrayForms) {
    auto view = read_window_view(full_view());
    ASSERT_TRUE(view.ok()) << view.reason();
    EXPECT_EQ(view->filter, "web");
    EXPECT_EQ(view->quick, "attention");
    EXPECT_TRUE(view->desc);
    EXPECT_EQ(view->offset, 5u);
    EXPECT_EQ(view->keep, std::vector<std::string>{"u1"});

    auto from_array = read_window_view(json::array(
        {"web", false, false, "attention", "name", true, false, 5, 50, json::array({"u1"})}));
    ASSERT_TRUE(from_array.ok()) << from_array.reason();
    EXPECT_EQ(*from_array, *view);
}

// quick may be left out and then reads as empty. Every other case is refused: keep missing, offset
// below 0, limit past the u32 range, desc as text, keep holding numbers, nine array elements
// instead of ten, or a bare string.
TEST(WindowViewReader, RefusesBadRecords) {
    auto without_quick = full_view();
    without_quick.erase("quick");
    auto read = read_window_view(without_quick);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->quick.has_value());

    struct Case {
        const char* name;
        json value;
    };
    auto without_keep = full_view();
    without_keep.erase("keep");
    auto negative_offset = full_view();
    negative_offset["offset"] = -1;
    auto huge_limit = full_view();
    huge_limit["limit"] = 4294967296ULL;
    auto text_desc = full_view();
    text_desc["desc"] = "yes";
    auto keep_number = full_view();
    keep_number["keep"] = json::array({1});
    const Case cases[] = {
        {"keep missing", without_keep},
        {"negative offset", negative_offset},
        {"limit beyond u32", huge_limit},
        {"desc as text", text_desc},
        {"keep of numbers", keep_number},
        {"nine elements", json::array({"web", false, false, nullptr, "name", true, false, 5, 50})},
        {"a text", "view"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(read_window_view(c.value).ok()) << c.name;
    // For a missing keep the reason names the field.
    EXPECT_NE(read_window_view(without_keep).reason().find("keep"), std::string::npos);
}

// now may be fractional or an integer, and problems must be whole numbers in u32 range. A metric
// may omit its namespace or come as a four-element array with a null namespace, but cpuMillis and
// memoryBytes may not be null, and metrics is required. The whole context may also come as a
// three-element array; two elements are refused.
TEST(WindowContextReader, ReadsAndRefuses) {
    json context = {{"now", 1700000000000.5},
                    {"problems", {{"a", 3}, {"b", 0}}},
                    {"metrics",
                     {{{"namespace", "ns"}, {"name", "p"}, {"cpuMillis", 5}, {"memoryBytes", 7}},
                      {{"name", "q"}, {"cpuMillis", 1.5}, {"memoryBytes", 2}},
                      json::array({nullptr, "r", 1, 2})}}};
    auto read = read_window_context(context);
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_DOUBLE_EQ(read->now, 1700000000000.5);
    EXPECT_EQ(read->problems.at("a"), 3u);
    ASSERT_EQ(read->metrics.size(), 3u);
    EXPECT_EQ(read->metrics[0].namespace_name, "ns");
    EXPECT_FALSE(read->metrics[1].namespace_name.has_value());
    EXPECT_EQ(read->metrics[2].name, "r");

    // Usage is keyed namespace/name, so a metric without a namespace is found under /q.
    auto lookups = build_context_lookups(*read);
    EXPECT_DOUBLE_EQ(lookups.usage.at("ns/p").cpu_millis, 5);
    EXPECT_DOUBLE_EQ(lookups.usage.at("/q").cpu_millis, 1.5);

    auto integer_now = context;
    integer_now["now"] = 5;
    EXPECT_TRUE(read_window_context(integer_now).ok());

    for (json bad_problem : {json(-1), json(4294967296ULL), json("3")}) {
        auto bad = context;
        bad["problems"]["a"] = bad_problem;
        EXPECT_FALSE(read_window_context(bad).ok()) << bad_problem;
    }
    auto null_cpu = context;
    null_cpu["metrics"][0]["cpuMillis"] = nullptr;
    EXPECT_FALSE(read_window_context(null_cpu).ok());
    auto null_memory = context;
    null_memory["metrics"][1]["memoryBytes"] = nullptr;
    EXPECT_FALSE(read_window_context(null_memory).ok());
    auto no_metrics = context;
    no_metrics.erase("metrics");
    EXPECT_FALSE(read_window_context(no_metrics).ok());
    EXPECT_TRUE(read_window_context(json::array({1, json::object(), json::array()})).ok());
    EXPECT_FALSE(read_window_context(json::array({1, json::object()})).ok());
}

// ASCII text is ordered by byte value, so B sorts before a and pod-10 before pod-9, and a prefix
// sorts first. Other text is compared by UTF-16 units, which the last two cases show differs from
// code-point order.
TEST(CompareText, AsciiBytesThenUtf16Units) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"B", "a", -1},
        {"pod-10", "pod-9", -1},
        {"pod", "pod-1", -1},
        {"same", "same", 0},
        {"z", "\xC3\xA9", -1},                    // z before é
        {"\xF0\x9F\x98\x80", "\xEF\xBC\xA1", -1}, // U+1F600 (surrogates) before U+FF21
        {"\xEE\x80\x80", "\xF0\x9F\x98\x80", 1},  // U+E000 after U+1F600
    };
    for (const auto& c : cases) {
        auto order = compare_text(c.a, c.b);
        // Only the sign of the result is checked, folded to -1, 0 or 1.
        int got = order < 0 ? -1 : order > 0 ? 1 : 0;
        EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
    }
}

// Fractions are cut, not rounded, to whole milliseconds, so .9999 gives 999. A +00:00 offset is
// accepted. Text that does not parse, including empty text, gives no value.
TEST(ParseTimeMillis, WholeMillisecondsOrNothing) {
    EXPECT_EQ(parse_time_millis("1970-01-01T00:00:00.25Z"), 250.0);
    EXPECT_EQ(parse_time_millis("1970-01-01T00:00:00.9999Z"), 999.0);
    EXPECT_EQ(parse_time_millis("1970-01-01T00:00:01+00:00"), 1000.0);
    EXPECT_EQ(parse_time_millis("2024-01-01T00:00:00Z"), 1704067200000.0);
    EXPECT_FALSE(parse_time_millis("yesterday").has_value());
    EXPECT_FALSE(parse_time_millis("").has_value());
}

// A name that is not a string reads as empty. creationTimestamp becomes milliseconds, 2 s giving
// 2000. Missing fields give 0 and empty text.
TEST(WindowRow, ReadsMetadata) {
    json pod = {{"metadata",
                 {{"uid", "u"},
                  {"name", 5},
                  {"namespace", "ns"},
                  {"resourceVersion", "7"},
                  {"creationTimestamp", "1970-01-01T00:00:02Z"}}}};
    auto row = make_window_row(pod_kind(), common::CompactJson(pod).root());
    EXPECT_EQ(row.uid, "u");
    EXPECT_EQ(row.name, "");
    EXPECT_EQ(row.namespace_name, "ns");
    EXPECT_EQ(row.resource_version, "7");
    EXPECT_EQ(row.created, 2000.0);
    auto bare = make_window_row(pod_kind(), common::CompactJson(json::object()).root());
    EXPECT_EQ(bare.created, 0.0);
    EXPECT_EQ(bare.resource_version, "");
}

} // namespace
} // namespace velor::kube::window
