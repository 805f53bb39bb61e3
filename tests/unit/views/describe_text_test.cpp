// The building blocks of describe text: quantities, value rules, padded lines, maps, tables,
// ages, nested values and the events table.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/describe_sections.hpp"
#include "kube/describe_text.hpp"

namespace velor::kube::describe {
namespace {

using nlohmann::json;

constexpr std::int64_t now = 1704067200; // 2024-01-01T00:00:00Z

TEST(ParseQuantity, ReadsNumbersWithTheirSuffixes) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Ki, Mi, Gi and Ti scale by powers of 1024, while k, K, M, G and T scale by 1000 and m, u and
    // n divide. Whitespace around the number, Unicode spaces included, is trimmed. An inner space,
    // an exponent, a P suffix, the lower-case "mi", a bare sign and a suffix with no number are
    // all rejected.
    const Case cases[] = {
        {"100m", 0.1},        {"1.5Gi", 1.5 * 0x1p30}, {" 64Mi\t", 0x1p26}, {"\u00a064Mi\u2003", 0x1p26},
        {"2", 2},             {"+2k", 2000},           {"2K", 2000},        {"-1", -1},
        {".5", 0.5},          {"3Ki", 3072},           {"1Ti", 0x1p40},     {"7M", 7e6},
        {"1G", 1e9},          {"2T", 2e12},            {"5u", 5e-6},        {"1500000n", 1.5e-3},
        {"", std::nullopt},   {"Mi", std::nullopt},    {"1e3", std::nullopt}, {"5Pi", std::nullopt},
        {"1 Gi", std::nullopt}, {"abc", std::nullopt}, {"1.2.3", std::nullopt}, {"1-2", std::nullopt},
        {"+", std::nullopt},  {"2E", std::nullopt},    {"1mi", std::nullopt}, {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = parse_quantity(c.text);
        // The ASSERT ends the test on the first mismatch in kind, so *c.value below is read only
        // when both sides hold a value.
        ASSERT_EQ(value.has_value(), c.value.has_value()) << '"' << c.text << '"';
        if (value) {
            // EXPECT_DOUBLE_EQ allows a few units in the last place, so a result like 1500000n
            // against 1.5e-3 compares equal despite rounding.
            EXPECT_DOUBLE_EQ(*value, *c.value) << c.text;
        }
    }
}

TEST(ValueRules, TextsOfFields) {
    json object = {{"s", "text"}, {"n", 5},  {"f", 1.5},       {"b", true},
                   {"a", {1, "x"}}, {"o", {{"k", "v"}}}, {"z", nullptr}, {"e", ""},
                   {"big", 18446744073709551615ull}, {"neg", -3}};
    // at_path follows dot-separated keys. Strings print without quotes, while arrays and objects
    // print as compact JSON.
    EXPECT_EQ(value_text(at_path(object, "s")), "text");
    EXPECT_EQ(value_text(at_path(object, "n")), "5");
    EXPECT_EQ(value_text(at_path(object, "b")), "true");
    EXPECT_EQ(value_text(at_path(object, "a")), "[1,\"x\"]");
    EXPECT_EQ(value_text(at_path(object, "o")), "{\"k\":\"v\"}");
    // Null, a missing key and a path that runs through a string all print as an empty text.
    EXPECT_EQ(value_text(at_path(object, "z")), "");
    EXPECT_EQ(value_text(at_path(object, "missing")), "");
    EXPECT_EQ(value_text(at_path(object, "s.deeper")), "");
    EXPECT_EQ(value_text(at_path(object, "o.k")), "v");
    EXPECT_EQ(or_none(at_path(object, "e")), "<none>");
    EXPECT_EQ(or_none(at_path(object, "z")), "<none>");
    EXPECT_EQ(int_or(at_path(object, "n"), 9), 5);
    EXPECT_EQ(int_or(at_path(object, "neg"), 9), -3);
    // int_or takes only values that are signed integers. A float, a string, a uint64 maximum
    // beyond int64 and a missing member all give the fallback.
    EXPECT_EQ(int_or(at_path(object, "f"), 9), 9);
    EXPECT_EQ(int_or(at_path(object, "s"), 9), 9);
    EXPECT_EQ(int_or(at_path(object, "big"), 9), 9);
    EXPECT_EQ(int_or(at_path(object, "missing"), 9), 9);
    EXPECT_TRUE(is_true(at_path(object, "b")));
    EXPECT_FALSE(is_true(at_path(object, "s")));
    // array_items of anything other than an array is empty.
    EXPECT_TRUE(array_items(at_path(object, "o")).empty());
    EXPECT_EQ(array_items(at_path(object, "a")).size(), 2u);
    EXPECT_EQ(capitalize_key("spec"), "Spec");
    // Upper-casing follows Unicode and can make the text longer: sharp s becomes two letters.
    EXPECT_EQ(capitalize_key("\xc3\x9f" "x"), "SSx"); // the upper-case mapping of sharp s
    EXPECT_EQ(capitalize_key(""), "");
}

TEST(DescribeWriter, PadsKeysToTwentyCharacters) {
    DescribeWriter out(now);
    // Key and colon are padded to twenty characters after two spaces per level. "Name:" is five
    // characters, so fifteen spaces follow it.
    out.write_field_line(0, "Name", "web");
    // "Non-terminated Pods:" already fills the twenty characters, and the 21-character key on the
    // next line overruns them, so both values follow their colon with no space at all.
    out.write_field_line(1, "Non-terminated Pods", "(0 in total)");
    out.write_field_line(0, "LoadBalancer Ingress", "1.2.3.4");
    // Padding counts characters, not bytes: "Größe:" is six characters but eight bytes, and
    // fourteen spaces follow it.
    out.write_field_line(0, "Größe", "x"); // characters, not bytes
    out.write_heading(2, "Containers");
    out.write_text_line(1, "free text");
    EXPECT_EQ(out.text(), "Name:               web\n"
                          "  Non-terminated Pods:(0 in total)\n"
                          "LoadBalancer Ingress:1.2.3.4\n"
                          "Größe:              x\n"
                          "    Containers:\n"
                          "  free text\n");
}

TEST(DescribeWriter, MapsSortTheirItemsAndDropTheLastAppliedAnnotation) {
    DescribeWriter out(now);
    // Items sort by their whole key=value text, and '.' sorts before '=', so "a.b=3" comes before
    // "a=1". Non-string values print as JSON.
    json labels = {{"b", "2"}, {"a", "1"}, {"a.b", 3}};
    out.write_map_field(0, "Labels", &labels);
    json only_applied = {{"kubectl.kubernetes.io/last-applied-configuration", "{}"}};
    out.write_map_field(1, "Annotations", &only_applied);
    out.write_map_field(0, "Selectors", nullptr);
    EXPECT_EQ(out.text(), "Labels:             a.b=3\n"
                          "                    a=1\n"
                          "                    b=2\n"
                          "  Annotations:        <none>\n"
                          "Selectors:          <none>\n");
}

TEST(DescribeWriter, TablesPadColumnsAndTrimLineEnds) {
    DescribeWriter out(now);
    // Each column is padded to its widest cell plus two spaces: "Normal" is six, so the Type
    // column is eight wide. Dashes match each header's length, an empty last cell leaves no
    // trailing spaces, and widths count characters, as "día" shows.
    out.write_table({"Type", "Message"}, {{"Normal", ""}, {"W", "día"}});
    // A table with no rows still prints its header and dash lines.
    out.write_table({"A", "B"}, {});
    EXPECT_EQ(out.text(), "  Type    Message\n"
                          "  ----    -------\n"
                          "  Normal\n"
                          "  W       día\n"
                          "  A  B\n"
                          "  -  -\n");
}

TEST(DescribeWriter, AgesByRange) {
    DescribeWriter out(now);
    struct Case {
        std::int64_t seconds_ago;
        const char* age;
    };
    // Seconds are shown below 120, minutes below 120 minutes, hours below 48 hours, and days after
    // that, always rounded down. For example, 7199 s is 119m and 172799 s is 47h. A time in the
    // future shows 0s.
    const Case cases[] = {{0, "0s"},       {119, "119s"},  {120, "2m"},   {7199, "119m"},
                          {7200, "2h"},    {172799, "47h"}, {172800, "2d"}, {-30, "0s"}};
    for (const auto& c : cases) {
        auto seconds = now - c.seconds_ago;
        char text[32];
        std::time_t t = seconds;
        // Each case is formatted as a UTC timestamp with a Z suffix, as the API would send it.
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
        EXPECT_EQ(out.age_text(text), c.age) << text;
    }
    // Zone offsets are honoured: 23:00+01:00 is 22:00 UTC, two hours before now.
    EXPECT_EQ(out.age_text("2023-12-31T23:00:00+01:00"), "2h");
    // A timestamp without a zone cannot be placed in time, so its age is <unknown>.
    EXPECT_EQ(out.age_text("2023-12-31T23:00:00"), "<unknown>");
    EXPECT_EQ(out.time_with_age("2023-12-31T23:00:00"), "2023-12-31T23:00:00 (<unknown> ago)");
    // An empty timestamp gives only <unknown>, with no "ago" part.
    EXPECT_EQ(out.time_with_age(""), "<unknown>");
    EXPECT_EQ(out.time_with_age("2023-12-31T23:59:00Z"), "2023-12-31T23:59:00Z (60s ago)");
}

TEST(DescribeWriter, NestedValues) {
    DescribeWriter out(now);
    // Empty arrays and objects print as [] and {}, and null as an empty value.
    out.write_value(0, "Empty", json::array());
    out.write_value(0, "Obj", json::object());
    out.write_value(0, "Null", nullptr);
    // Scalars in an array are joined with ", ". The null prints empty, which leaves the trailing
    // ", ".
    out.write_value(0, "Words", json{"a", 2, false, nullptr});
    // An array holding an object becomes a list under its own heading. Each object's keys are
    // capitalized and padded, the empty object prints no line, and a scalar prints as "- y".
    out.write_value(0, "Items", json{{{"name", "x"}, {"port", 1}}, json::object(), "y"});
    EXPECT_EQ(out.text(), "Empty:              []\n"
                          "Obj:                {}\n"
                          "Null:               \n"
                          "Words:              a, 2, false, \n"
                          "Items:\n"
                          "  - Name:             x\n"
                          "    Port:             1\n"
                          "  - y\n");
}

TEST(DescribeEvents, OrderedOldestFirstWithCountsAndSources) {
    std::vector<json> events = {
        {{"type", "Warning"}, {"reason", "BackOff"}, {"lastTimestamp", "2023-12-31T23:50:00Z"},
         {"firstTimestamp", "2023-12-31T21:00:00Z"}, {"count", 5}, {"source", {{"component", "kubelet"}}},
         {"message", "m1"}},
        {{"type", "Normal"}, {"reason", "Scheduled"}, {"eventTime", "2023-12-31T23:40:00.000000Z"},
         {"reportingComponent", "scheduler"}, {"count", 0}, {"message", "m2"}},
        {{"type", "Normal"}, {"reason", "Same"}, {"lastTimestamp", "2023-12-31T23:50:00Z"},
         {"count", -2}, {"message", "m3"}},
    };
    DescribeWriter out(now);
    describe_events(out, events);
    // Events run oldest first by lastTimestamp or eventTime, so Scheduled at 23:40 comes before
    // the two at 23:50, which keep their input order. A count of 5 with a firstTimestamp 3h before
    // adds "(x5 over 3h)", while a count of 0 or below shows the plain age. From is
    // source.component or reportingComponent, and empty when neither is set.
    EXPECT_EQ(out.text(), "Events:\n"
                          "  Type     Reason     Age               From       Message\n"
                          "  ----     ------     ---               ----       -------\n"
                          "  Normal   Scheduled  20m               scheduler  m2\n"
                          "  Warning  BackOff    10m (x5 over 3h)  kubelet    m1\n"
                          "  Normal   Same       10m                          m3\n");
    DescribeWriter none(now);
    describe_events(none, {});
    EXPECT_EQ(none.text(), "Events:             <none>\n");
}

TEST(DescribeBlocks, ProbesVolumesAndAllocatedShares) {
    // A probe with no handler, or one that is not even an object, reads <unknown> with the
    // defaults: delay 0, timeout 1, period 10, success 1, failure 3.
    EXPECT_EQ(describe_probe(json::object()),
              "<unknown> delay=0s timeout=1s period=10s #success=1 #failure=3");
    EXPECT_EQ(describe_probe(json("text")),
              "<unknown> delay=0s timeout=1s period=10s #success=1 #failure=3");
    // An httpGet with no host leaves the host empty in the URL.
    EXPECT_EQ(describe_probe({{"httpGet", {{"port", 80}, {"path", "/"}}}}),
              "http-get http://:80/ delay=0s timeout=1s period=10s #success=1 #failure=3");
    EXPECT_EQ(describe_probe({{"exec", {{"command", {"cat", "/ok"}}}}, {"timeoutSeconds", 4}}),
              "exec [cat /ok] delay=0s timeout=4s period=10s #success=1 #failure=3");
    // A handler member set to null is passed over, so grpc is used.
    EXPECT_EQ(describe_probe({{"grpc", {{"port", 9000}}}, {"httpGet", nullptr}}),
              "grpc :9000 delay=0s timeout=1s period=10s #success=1 #failure=3");
    // The first non-null known source names the volume. A kind without its own text prints
    // <other>, and a null configMap is passed over in favour of nfs.
    EXPECT_EQ(describe_volumes({{"emptyDir", {{"medium", "Memory"}}}}), "EmptyDir (Memory)");
    EXPECT_EQ(describe_volumes({{"emptyDir", json::object()}}), "EmptyDir");
    EXPECT_EQ(describe_volumes({{"ephemeral", json::object()}}), "<other>");
    EXPECT_EQ(describe_volumes({{"configMap", nullptr}, {"nfs", {{"server", "nas"}}}}), "NFS (nas)");
    EXPECT_EQ(describe_volumes({{"csi", {{"driver", "ebs"}}}}), "CSI (ebs)");

    // 250m and 500m on 4 CPUs: 0.75 / 4 x 100 = 18.75, taken to 19.
    DescribeInput node;
    node.object = {{"apiVersion", "v1"}, {"kind", "Node"},
                   {"status", {{"allocatable", {{"cpu", "4"}}}}}};
    node.node_pods = {
        {{"spec", {{"containers", {{{"resources", {{"requests", {{"cpu", "250m"}}}}}}}}}}},
        {{"spec", {{"containers", {{{"resources", {{"requests", {{"cpu", "500m"}}}}}}}}}}}};
    auto text = describe_kind_sections(node, now);
    // With no limits set, the limits column shows 0m (0%).
    EXPECT_NE(text.find("  cpu       750m (19%)  0m (0%)\n"), std::string::npos) << text;
    // Memory is shown in Mi even when no pod requests any.
    EXPECT_NE(text.find("  memory    0Mi         0Mi\n"), std::string::npos) << text;
}

} // namespace
} // namespace velor::kube::describe
