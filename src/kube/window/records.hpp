// The records shared by resource windows: what the front end sends (the view and the context),
// the page reply, the row kept per object, the context lookups, the sort value, the interface
// of a window kind, and the two small operations every part orders and reads times with.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/compact_json.hpp"
#include "common/outcome.hpp"

namespace velor::kube::window {

struct WindowView {
    std::string filter;
    bool case_sensitive = false;
    bool regex = false;
    std::optional<std::string> quick;
    std::string sort_column;
    bool desc = false;
    bool pin = false;
    std::uint32_t offset = 0;
    std::uint32_t limit = 0;
    std::vector<std::string> keep;

    bool operator==(const WindowView&) const = default;
};

// The usage figures of one pod as the front end hands them back.
struct Usage {
    std::optional<std::string> namespace_name;
    std::string name;
    double cpu_millis = 0;
    double memory_bytes = 0;

    bool operator==(const Usage&) const = default;
};

struct WindowContext {
    double now = 0;                                          // milliseconds since the Unix epoch
    std::unordered_map<std::string, std::uint32_t> problems; // by uid
    std::vector<Usage> metrics;

    bool operator==(const WindowContext&) const = default;
};

// Readers of the two records, as objects or as arrays in declaration order; the failure is
// the reason in the dispatcher's words.
common::Outcome<WindowView> read_window_view(const nlohmann::json& value);
common::Outcome<WindowContext> read_window_context(const nlohmann::json& value);
common::Outcome<Usage> read_usage(const nlohmann::json& value);

struct RowsPage {
    std::uint32_t total = 0;
    std::uint32_t next = 0;
    std::vector<std::string> objects; // compact JSON texts, in view order
};

// {"total":..,"next":..,"objects":[..]}.
std::string write_rows_page(const RowsPage& page);

struct UsageFigures {
    double cpu_millis = 0;
    double memory_bytes = 0;
};

// What the kinds and the view engine look things up in, built from the current context.
struct ContextLookups {
    std::unordered_map<std::string, std::uint32_t> problems;
    std::unordered_map<std::string, UsageFigures> usage; // namespace + "/" + name
    double now = 0;
};

ContextLookups build_context_lookups(const WindowContext& context);

struct PodFacts {
    std::string status;
    std::string phase;
    std::string node;
    std::string image;
    std::string controlled_by;
    std::string qos;
    std::optional<std::string> last_restart;
    double restarts = 0;
    double containers = 0;
};

struct EventFacts {
    std::string type;
    std::string reason;
    std::string involved;
    double count = 1;
    double last_seen = 0;
};

// Facts made by one kind are only read by the same kind.
using RowFacts = std::variant<std::monostate, PodFacts, EventFacts>;

struct WindowRow {
    std::string resource_version;
    std::string uid;
    std::string name;
    std::string namespace_name;
    RowFacts facts;
    double created = 0; // milliseconds since the Unix epoch; 0 when unknown
};

using SortValue = std::variant<std::monostate, double, std::string>;

struct RowCap {
    std::size_t cap = 0;
    std::function<double(common::JsonView)> trim_key;
};

// The part of a window that differs between pods and events. Stateless.
class WindowKind {
public:
    virtual ~WindowKind() = default;
    virtual RowFacts facts(common::JsonView object) const = 0;
    virtual SortValue column_value(std::string_view column, const WindowRow& row,
                                   const ContextLookups& context) const = 0;
    virtual bool attention(const WindowRow& row, const ContextLookups& context) const = 0;
    virtual const std::vector<std::string>& chips() const = 0;
    virtual bool chip_matches(std::string_view chip, const WindowRow& row,
                              const ContextLookups& context) const = 0;
    virtual std::optional<RowCap> row_cap() const = 0;
};

// Builds the row of an object (its facts through `kind`).
WindowRow make_window_row(const WindowKind& kind, common::JsonView object);

// Reading object members by a path of keys: the text there or the empty text (a view into the
// object); the first non-empty text of several paths; the number there (any JSON number form)
// or 0.
std::string_view text_at(common::JsonView object, std::initializer_list<std::string_view> path);
std::string_view
first_text_at(common::JsonView object,
              std::initializer_list<std::initializer_list<std::string_view>> paths);
double number_at(common::JsonView object, std::initializer_list<std::string_view> path);
// A number as nlohmann's dump() writes it, whatever form the text has; "" for no number.
std::string number_text(common::JsonView value);

// An RFC 3339 timestamp as milliseconds since the Unix epoch (whole milliseconds of the
// fraction), or none.
std::optional<double> parse_time_millis(std::string_view text);

// The text order of every window sort: bytes for ASCII texts, else UTF-16 code units.
std::strong_ordering compare_text(std::string_view a, std::string_view b);

} // namespace velor::kube::window
