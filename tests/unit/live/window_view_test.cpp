/*
 * Checks how window views are computed on in-memory pod tables: how filters are parsed and
 * matched, how JSON values become text, sort order and ties, and pins, quick chips and counts.
 * PodTable keeps each CompactJson object and the WindowRow built from it at the same index. It
 * passes both lists to apply_window_view and maps the returned order positions back to names, so
 * every expectation reads as a list of pod names. The event-kind test builds its single row
 * directly to show that event counts take a different shape from pod counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kube/window/events.hpp"
#include "kube/window/filter.hpp"
#include "kube/window/pods.hpp"
#include "kube/window/view.hpp"

namespace velor::kube::window {
namespace {

using nlohmann::json;

// Pods made from small objects; rows and objects kept at matching positions.
class PodTable {
public:
    // The uid is "namespace/name", which is the key form the usage lookups use in the cpu test.
    // extra is applied as a JSON merge patch, so its nested objects add fields to the pod. Each
    // object sits behind its own unique_ptr, so the object a row was built from does not move when
    // the vector grows.
    void add(const std::string& ns, const std::string& name, json extra = json::object()) {
        json pod = {{"metadata", {{"uid", ns + "/" + name}, {"name", name}, {"namespace", ns}}}};
        pod.merge_patch(extra);
        objects_.push_back(std::make_unique<common::CompactJson>(pod));
        rows_.push_back(
            std::make_unique<WindowRow>(make_window_row(pod_kind(), objects_.back()->root())));
    }

    // Passes the rows and objects in the same order, so each position in the result's order
    // indexes rows_ directly.
    ViewOrder apply(const WindowView& view, const ContextLookups& context = {}) const {
        std::vector<const WindowRow*> rows;
        std::vector<common::JsonView> objects;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            rows.push_back(rows_[i].get());
            objects.push_back(objects_[i]->root());
        }
        return apply_window_view(pod_kind(), rows, objects, context, view);
    }

    // The names in view order.
    std::vector<std::string> names(const WindowView& view,
                                   const ContextLookups& context = {}) const {
        std::vector<std::string> out;
        for (auto position : apply(view, context).order)
            out.push_back(rows_[position]->name);
        return out;
    }

private:
    std::vector<std::unique_ptr<common::CompactJson>> objects_;
    std::vector<std::unique_ptr<WindowRow>> rows_;
};

// Builds a view sorted by name, ascending, with the given filter text and every other setting left
// at its default.
WindowView by_name(std::string filter = "") {
    WindowView view;
    view.filter = std::move(filter);
    view.sort_column = "name";
    return view;
}

json running_pod() {
    return {{"status", {{"phase", "Running"}}}};
}
// A pod whose one container is waiting with CrashLoopBackOff. Later tests use it as the case that
// counts as needing attention.
json crashing_pod() {
    return {
        {"status",
         {{"phase", "Running"},
          {"containerStatuses", {{{"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}}}}}}}};
}

TEST(WindowFilter, TextTermsSearchTheNameOnly) {
    PodTable table;
    table.add("web", "api-1", running_pod());
    table.add("ns", "frontend-web-1", running_pod());
    table.add("ns", "WEB-2", running_pod());
    using Names = std::vector<std::string>;
    // The match ignores case and skips the namespace, so api-1 in namespace "web" is left out.
    // Byte order puts "WEB-2" before "frontend-web-1".
    EXPECT_EQ(table.names(by_name("web")), (Names{"WEB-2", "frontend-web-1"}));
    auto sensitive = by_name("web");
    sensitive.case_sensitive = true;
    EXPECT_EQ(table.names(sensitive), Names{"frontend-web-1"});
    auto regex = by_name("web");
    regex.regex = true;
    // With regex on, api-1 in namespace "web" also matches, so all three rows appear.
    EXPECT_EQ(table.names(regex), (Names{"WEB-2", "api-1", "frontend-web-1"}));
    // Filters that are empty or only whitespace keep every row, in plain and in regex mode alike.
    for (const char* empty : {"", "   ", "\t \n"}) {
        EXPECT_EQ(table.names(by_name(empty)).size(), 3u) << '"' << empty << '"';
        auto empty_regex = by_name(empty);
        empty_regex.regex = true;
        EXPECT_EQ(table.names(empty_regex).size(), 3u);
    }
}

TEST(WindowFilter, LabelAndPathTerms) {
    PodTable table;
    table.add("ns", "a", {{"metadata", {{"labels", {{"app", "web"}}}}}});
    table.add("ns", "b", {{"metadata", {{"labels", {{"app", "web"}, {"tier", "db"}}}}}});
    table.add("ns", "c", {{"metadata", {{"labels", {{"app", "web"}, {"tier", "fe"}}}}}});
    table.add(
        "ns", "d",
        {{"metadata", {{"labels", {{"app", "=web"}}}}},
         {"spec",
          {{"hostNetwork", true}, {"containers", {{{"image", "nginx"}}, {{"image", "redis"}}}}}},
         {"status", {{"phase", "Running"}, {"containerStatuses", {{{"restartCount", 0}}}}}}});
    table.add("ns", "e", {{"status", {{"phase", "Pending"}}}});
    using Names = std::vector<std::string>;
    struct Case {
        const char* filter;
        Names expected;
    };
    // "key=value" is a label term split at the first '=', so "app==web" looks for the value
    // "=web". "!=" keeps pods without the key, which is why a passes "tier!=db" and e passes the
    // labels path test. "tier=" with an empty value matches nothing. Dotted keys are path terms: a
    // numeric index (also "+1") selects an array element, while "x" and "-1" select nothing. Terms
    // starting with '=' or '!' are text terms that no name contains.
    const Case cases[] = {
        {"app=web tier!=db", {"a", "c"}},
        {"app==web", {"d"}},
        {"tier=", {}},
        {"status.phase=Running", {"d"}},
        {"spec.containers.0.image=nginx", {"d"}},
        {"spec.containers.+1.image=redis", {"d"}},
        {"spec.containers.x.image=nginx", {}},
        {"spec.containers.-1.image=nginx", {}},
        {"metadata.labels.app!=web", {"d", "e"}},
        {"spec.hostNetwork=true", {"d"}},
        {"status.containerStatuses.0.restartCount=0", {"d"}},
        {"spec.containers.image=nginx,redis", {}},
        {"=web", {}},
        {"!x", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.names(by_name(c.filter)), c.expected) << c.filter;
}

TEST(WindowFilter, TermParsing) {
    // With the second argument false, text terms are lowercased, and this includes non-ASCII
    // letters, as "ÄB" to "äb" shows. Label keys and values keep their case. A leading '=' or '!',
    // or a '!' with no '=', leaves the term as text. "!=" in a dotted key gives a negated path
    // term. An empty segment between two dots is kept, so "spec..x" has three segments.
    auto terms = parse_filter_terms("=web  !x a!b App=Web status.phase!=Running", false);
    ASSERT_EQ(terms.size(), 5u);
    EXPECT_EQ(std::get<TextTerm>(terms[0]).text, "=web");
    EXPECT_EQ(std::get<TextTerm>(terms[1]).text, "!x");
    EXPECT_EQ(std::get<TextTerm>(terms[2]).text, "a!b");
    EXPECT_EQ(std::get<LabelTerm>(terms[3]).key, "App");
    EXPECT_EQ(std::get<LabelTerm>(terms[3]).value, "Web");
    const auto& path = std::get<PathTerm>(terms[4]);
    EXPECT_EQ(path.segments, (std::vector<std::string>{"status", "phase"}));
    EXPECT_TRUE(path.negate);
    EXPECT_EQ(std::get<PathTerm>(parse_filter_terms("spec..x=1", false)[0]).segments.size(), 3u);
    EXPECT_EQ(std::get<TextTerm>(parse_filter_terms("ÄB", false)[0]).text, "äb");
}

std::string text_of_tree(const json& value) {
    return text_of_json(common::CompactJson(value).root());
}

TEST(TextOfJson, Forms) {
    EXPECT_EQ(text_of_tree(json(true)), "true");
    EXPECT_EQ(text_of_tree(json(3)), "3");
    EXPECT_EQ(text_of_tree(json(1.5)), "1.5");
    EXPECT_EQ(text_of_tree(json("x")), "x");
    // These renderings match JavaScript's String conversion: array elements are joined with
    // commas, null becomes empty and nested arrays are flattened, while an object becomes "[object
    // Object]".
    EXPECT_EQ(text_of_tree(json::array({1, "a", nullptr, json::array({2, 3})})), "1,a,,2,3");
    EXPECT_EQ(text_of_tree(json::object()), "[object Object]");
    EXPECT_EQ(text_of_tree(nullptr), "");
    EXPECT_EQ(text_of_json(common::JsonView()), "");
}

// Numbers read as nlohmann's dump writes them, whatever form the object's text has.
TEST(TextOfJson, NumbersAsDumped) {
    for (std::string text : {"-0", "1.50", "1E5", "2e-3", "-7", "18446744073709551615",
                             "123456789012345678901234", "0.1", "1.0"}) {
        // from_compact_text keeps the number's original spelling, yet the expected text is
        // nlohmann's dump of the parsed value. For example, "1.50" must read as "1.5".
        auto doc = common::CompactJson::from_compact_text(text);
        ASSERT_TRUE(doc) << text;
        EXPECT_EQ(text_of_json(doc->root()), json::parse(text).dump()) << text;
    }
}

TEST(WindowSort, DirectionTiesAndUnknownColumns) {
    PodTable table;
    table.add("b", "same", running_pod());
    table.add("a", "same", running_pod());
    table.add("a", "alpha", running_pod());
    table.add("a", "zeta", running_pod());
    using Names = std::vector<std::string>;
    auto desc = by_name();
    desc.desc = true;
    // Equal names keep the ascending tie order (namespace a before b) whatever the direction.
    auto order = table.apply(desc).order;
    EXPECT_EQ(table.names(desc), (Names{"zeta", "same", "same", "alpha"}));
    EXPECT_EQ(order[1], 1u);
    EXPECT_EQ(order[2], 0u);
    auto unknown = by_name();
    unknown.sort_column = "nonsense";
    unknown.desc = true;
    // With an unknown column, desc is ignored and the rows come out by namespace, then name:
    // alpha, same and zeta in a, then same in b.
    EXPECT_EQ(table.names(unknown), (Names{"alpha", "same", "zeta", "same"}));
}

TEST(WindowSort, NumbersWithMissingUsageAndNaN) {
    PodTable table;
    table.add("ns", "big", running_pod());
    table.add("ns", "none", running_pod());
    table.add("ns", "small", running_pod());
    table.add("ns", "nan", running_pod());
    ContextLookups context;
    context.usage["ns/big"] = {900, 1};
    context.usage["ns/small"] = {10, 1};
    context.usage["ns/nan"] = {std::numeric_limits<double>::quiet_NaN(), 1};
    auto by_cpu = by_name();
    by_cpu.sort_column = "cpu";
    using Names = std::vector<std::string>;
    // Ascending order puts the pod with no usage first, then 10 and 900. NaN comes last.
    EXPECT_EQ(table.names(by_cpu, context), (Names{"none", "small", "big", "nan"}));
    by_cpu.desc = true;
    // Descending reverses the numeric rows and the missing one, but NaN stays last.
    EXPECT_EQ(table.names(by_cpu, context), (Names{"big", "small", "none", "nan"}));
}

TEST(WindowView, InvalidPatternKeepsChipRowsInTieOrder) {
    PodTable table;
    table.add("b", "x", crashing_pod());
    table.add("a", "y", crashing_pod());
    table.add("a", "z", running_pod());
    auto view = by_name("([");
    view.regex = true;
    view.sort_column = "restarts";
    view.desc = true;
    view.quick = "attention";
    auto result = table.apply(view);
    // The pattern "([" is not a valid regex, so the result is flagged as invalid instead of
    // failing.
    EXPECT_TRUE(result.invalid);
    // The quick chip still filters to the two crashing pods. Their restart values are equal, so
    // the descending sort leaves them in tie order, namespace a (y) before b (x).
    EXPECT_EQ(table.names(view), (std::vector<std::string>{"y", "x"}));
}

TEST(WindowView, PinCountsAndQuickChips) {
    PodTable table;
    table.add("ns", "a-ok", running_pod());
    table.add("ns", "b-bad", crashing_pod());
    table.add("ns", "c-ok", running_pod());
    table.add("ns", "d-bad", crashing_pod());
    table.add("ns", "e-pending", {{"status", {{"phase", "Pending"}}}});
    // Every name contains "-", so this filter keeps all five rows and only the pin changes the
    // order.
    auto pinned = by_name("-");
    pinned.pin = true;
    auto result = table.apply(pinned);
    using Names = std::vector<std::string>;
    // With pin on, the two crashing pods come first, each group sorted by name.
    EXPECT_EQ(table.names(pinned), (Names{"b-bad", "d-bad", "a-ok", "c-ok", "e-pending"}));
    EXPECT_EQ(result.attention, 2u);
    // All rows, attention, restarted, pending, completed.
    EXPECT_EQ(result.counts, (std::vector<std::uint32_t>{5, 2, 0, 1, 0}));

    auto filtered = by_name("ok");
    // The first count stays 5 even though the "ok" filter keeps fewer rows.
    EXPECT_EQ(table.apply(filtered).counts[0], 5u);

    auto attention = pinned;
    attention.quick = "attention";
    auto quick = table.apply(attention);
    // With the attention chip selected, only the two attention rows remain, and the attention
    // figure is 0.
    EXPECT_EQ(quick.attention, 0u);
    EXPECT_EQ(quick.order.size(), 2u);

    auto not_a_chip = by_name();
    // Chip names are matched exactly, so "Pending" selects no chip and all five rows remain.
    not_a_chip.quick = "Pending";
    EXPECT_EQ(table.apply(not_a_chip).order.size(), 5u);
    auto pending = by_name();
    pending.quick = "pending";
    EXPECT_EQ(table.names(pending), Names{"e-pending"});
}

TEST(WindowView, EventCountsHaveOneMoreThanChips) {
    json event = {{"metadata", {{"uid", "e"}, {"name", "e"}}}, {"type", "Warning"}};
    common::CompactJson doc(event);
    auto row = make_window_row(event_kind(), doc.root());
    const WindowRow* rows[] = {&row};
    const common::JsonView objects[] = {doc.root()};
    auto result = apply_window_view(event_kind(), rows, objects, {}, by_name());
    // An event row gives four counts: the total, 1 for the Warning event, and two zeros.
    EXPECT_EQ(result.counts, (std::vector<std::uint32_t>{1, 1, 0, 0}));
}

} // namespace
} // namespace velor::kube::window
