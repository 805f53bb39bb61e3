// The building blocks of describe text: reading fields of an object by member path with the
// value rules every line uses, the line writers (padded key and value lines, headings, maps,
// tables), ages, the metadata header, the generic body and the events section; and quantity
// texts ("250m", "1.5Gi") as numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velor::kube {

// A Kubernetes quantity as a number: decimal digits with an optional sign and fraction and one
// of the binary (Ki..Ti) or decimal (n, u, m, k/K, M, G, T) suffixes; nothing for other text.
std::optional<double> parse_quantity(std::string_view text);

namespace describe {

using Json = nlohmann::json;

// The member at a dotted path ("status.podIP"); null when a member is missing or a value on
// the way is not an object.
const Json* at_path(const Json& root, std::string_view path);

// Absent or null: ""; a string unchanged; anything else as compact JSON.
std::string value_text(const Json* value);
// value_text, or "<none>" when that is empty.
std::string or_none(const Json* value);
// The value when it is a JSON integer that fits 64 signed bits, else `fallback`.
std::int64_t int_or(const Json* value, std::int64_t fallback);
std::optional<std::int64_t> integer_of(const Json* value);
// True only for the JSON value true.
bool is_true(const Json* value);
// The elements of an array; none for anything else.
const Json& array_items(const Json* value);
// True when the value is present and not null.
bool is_set(const Json* value);

// The first character upper-cased ("spec" -> "Spec").
std::string capitalize_key(std::string_view key);

// What a describe text is built from.
struct DescribeInput {
    Json object = Json::object();
    std::vector<Json> events;
    std::vector<std::pair<std::string, std::uint64_t>> secret_entries; // key, decoded size
    std::vector<Json> node_pods;
    std::vector<std::string> endpoints;
};

// Appends the lines of one describe text; ages are measured against `now_seconds`.
class DescribeWriter {
public:
    explicit DescribeWriter(std::int64_t now_seconds) : now_(now_seconds) {}

    void write_indent(int level);
    // The key and ":" padded to 20 characters, then the value.
    void write_field_line(int level, std::string_view key, std::string_view value);
    void write_heading(int level, std::string_view title);
    void write_text_line(int level, std::string_view text);
    // key=value items sorted as texts, one per line; the last-applied annotation left out.
    void write_map_field(int level, std::string_view key, const Json* map);
    // Columns padded to their widest cell, joined by two spaces, at level 1.
    void write_table(const std::vector<std::string>& headers,
                     const std::vector<std::vector<std::string>>& rows);
    // Nested values as headings, lines and "- " items (the generic body).
    void write_value(int level, std::string_view label, const Json& value);

    // "<time> (<age> ago)", or "<unknown>" for the empty text.
    std::string time_with_age(std::string_view time) const;
    // "45s", "3m", "5h", "2d", or "<unknown>" for text that is no timestamp.
    std::string age_text(std::string_view time) const;

    const std::string& text() const { return out_; }
    std::string take() && { return std::move(out_); }

private:
    std::int64_t now_;
    std::string out_;
};

// Name, Namespace, Labels, Annotations, CreationTimestamp and Controlled By.
void describe_metadata_header(DescribeWriter& out, const Json& object);
// The header, API Version, Kind and every other top-level member as nested values.
void describe_generic_body(DescribeWriter& out, const Json& object);
// The Events table, oldest first; "<none>" without events.
void describe_events(DescribeWriter& out, const std::vector<Json>& events);

} // namespace describe
} // namespace velor::kube
