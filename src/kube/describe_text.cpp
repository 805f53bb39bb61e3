/*
 * Turns Kubernetes objects and events into the aligned text of a describe output, and reads
 * quantity texts as numbers. The lookup helpers (at_path, value_text, integer_of and the rest)
 * reduce JSON members to strings or numbers, and DescribeWriter appends those strings as lines to
 * a single buffer. The metadata header, generic body and events section are built from those line
 * writers. Ages are measured against the clock value the writer was constructed with, so the lines
 * of one text all share the same "now".
 */
#include "kube/describe_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_write.hpp"
#include "common/rfc3339.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "kube/sanitize.hpp"

namespace velor::kube {

namespace {

// Field values start this many columns after the indent, and the colon counts toward it; a label
// of 20 or more characters gets no padding, so its value follows the colon directly.
constexpr std::size_t key_width = 20;
// Caps the table column widths, which are counted in Unicode scalars; a wider cell is not cut, it
// just gets no padding.
constexpr std::size_t max_column_width = 65535;

// Decodes the text into scalars so that Unicode white space, not just ASCII, is trimmed at both
// ends; only the kept range is re-encoded.
std::string trim_white_space(std::string_view text) {
    auto scalars = common::to_scalars(text);
    std::size_t first = 0;
    while (first < scalars.size() && common::is_white_space(scalars[first]))
        ++first;
    std::size_t last = scalars.size();
    while (last > first && common::is_white_space(scalars[last - 1]))
        --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i)
        common::append_utf8(out, scalars[i]);
    return out;
}

// Matches the whole suffix exactly and case-sensitively: "Ki" gives 1024 and "ki" gives nothing.
// The empty suffix means a plain number, and "k" and "K" both give 1000.
std::optional<double> quantity_factor(std::string_view suffix) {
    struct Suffix {
        std::string_view text;
        double factor;
    };
    static constexpr Suffix suffixes[] = {
        {"", 1.0},       {"Ki", 0x1p10}, {"Mi", 0x1p20}, {"Gi", 0x1p30}, {"Ti", 0x1p40},
        {"k", 1e3},      {"K", 1e3},     {"M", 1e6},     {"G", 1e9},     {"T", 1e12},
        {"m", 1e-3},     {"u", 1e-6},    {"n", 1e-9},
    };
    for (const auto& entry : suffixes)
        if (entry.text == suffix)
            return entry.factor;
    return std::nullopt;
}

// Sign, digits and at most one point; at least one digit.
std::optional<double> parse_decimal(std::string_view number) {
    // A single leading sign is taken off here; a second one reaches the loop and is rejected.
    bool negative = false;
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
        negative = number[0] == '-';
        number.remove_prefix(1);
    }
    bool digit = false;
    bool point = false;
    // Rejects any character other than digits and a first point before from_chars runs, so "1.2.3"
    // or "5x" fail here.
    for (char c : number) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c == '.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    if (!digit)
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::fixed);
    // Requires from_chars to consume the whole text, not just a prefix.
    if (ec != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return negative ? -value : value;
}

} // namespace

std::optional<double> parse_quantity(std::string_view text) {
    auto trimmed_text = trim_white_space(text);
    std::string_view trimmed = trimmed_text;
    // The leading run of digits, signs and points is the number and the rest is the suffix. For
    // example, "250m" splits at 3 and gives 250 × 1e-3 = 0.25, and "1.5Gi" gives 1.5 × 2^30 =
    // 1610612736. "1e3" fails because "e3" is not a suffix, and empty text fails because the
    // number part has no digit.
    std::size_t split = 0;
    while (split < trimmed.size() &&
           (std::isdigit(static_cast<unsigned char>(trimmed[split])) || trimmed[split] == '+' ||
            trimmed[split] == '-' || trimmed[split] == '.'))
        ++split;
    auto number = parse_decimal(trimmed.substr(0, split));
    auto factor = quantity_factor(trimmed.substr(split));
    if (!number || !factor)
        return std::nullopt;
    return *number * *factor;
}

namespace describe {

namespace {

// Static, so array_items can return a reference that outlives the call.
const Json& empty_array() {
    static const Json empty = Json::array();
    return empty;
}

// Counts code points, not bytes, so a multi-byte character takes one column.
std::size_t width_of(std::string_view text) {
    return common::count_scalars(text);
}

void pad_to(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    for (std::size_t w = width_of(text); w < width; ++w)
        out += ' ';
}

// Only the whole seconds of the parsed timestamp are kept; text that does not parse gives nothing.
std::optional<std::int64_t> seconds_of(std::string_view time) {
    auto parsed = common::parse_rfc3339(time);
    if (!parsed.ok())
        return std::nullopt;
    return parsed->seconds;
}

// The time an event is ordered and aged by.
std::string event_time(const Json& event) {
    // Prefers lastTimestamp and falls back to eventTime. When neither is present the result is "",
    // which sorts first and ages as "<unknown>".
    auto last = value_text(at_path(event, "lastTimestamp"));
    return last.empty() ? value_text(at_path(event, "eventTime")) : last;
}

} // namespace

// Looks up each dot-separated name in turn. A value on the way that is not an object stops the
// walk, and so does a root that is not an object, even for a single name.
const Json* at_path(const Json& root, std::string_view path) {
    const Json* at = &root;
    while (true) {
        auto dot = path.find('.');
        auto name = path.substr(0, dot);
        if (!at->is_object())
            return nullptr;
        auto found = at->find(name);
        if (found == at->end())
            return nullptr;
        at = &*found;
        if (dot == std::string_view::npos)
            return at;
        path.remove_prefix(dot + 1);
    }
}

// Numbers, booleans, arrays and objects come out as compact JSON, so 3 gives "3" and true gives
// "true".
std::string value_text(const Json* value) {
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return value->get<std::string>();
    return common::write_compact(*value);
}

std::string or_none(const Json* value) {
    auto text = value_text(value);
    return text.empty() ? std::string("<none>") : text;
}

// Floating numbers give nothing even when whole, for example 2.0. Unsigned values above the int64
// maximum also give nothing instead of wrapping.
std::optional<std::int64_t> integer_of(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::int64_t int_or(const Json* value, std::int64_t fallback) {
    return integer_of(value).value_or(fallback);
}

bool is_true(const Json* value) {
    return value && value->is_boolean() && value->get<bool>();
}

const Json& array_items(const Json* value) {
    return value && value->is_array() ? *value : empty_array();
}

bool is_set(const Json* value) {
    return value && !value->is_null();
}

std::string capitalize_key(std::string_view key) {
    if (key.empty())
        return {};
    auto lead = static_cast<unsigned char>(key[0]);
    // The lead byte sets the UTF-8 sequence length so that the whole first character is
    // upper-cased; the min keeps a short key from being overrun.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, key.size());
    return common::to_upper(key.substr(0, length)) + std::string(key.substr(length));
}

void DescribeWriter::write_indent(int level) {
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
}

// For example, "Name:" is 5 columns and gets 15 spaces, so the value starts at column 20 past the
// indent.
void DescribeWriter::write_field_line(int level, std::string_view key, std::string_view value) {
    write_indent(level);
    std::string label(key);
    label += ':';
    pad_to(out_, label, key_width);
    out_ += value;
    out_ += '\n';
}

void DescribeWriter::write_heading(int level, std::string_view title) {
    write_indent(level);
    out_ += title;
    out_ += ":\n";
}

void DescribeWriter::write_text_line(int level, std::string_view text) {
    write_indent(level);
    out_ += text;
    out_ += '\n';
}

void DescribeWriter::write_map_field(int level, std::string_view key, const Json* map) {
    std::vector<std::string> items;
    if (map && map->is_object())
        for (const auto& [name, value] : map->items())
            if (name != last_applied_annotation)
                items.push_back(name + "=" + value_text(&value));
    if (items.empty()) {
        write_field_line(level, key, "<none>");
        return;
    }
    std::sort(items.begin(), items.end());
    write_field_line(level, key, items[0]);
    for (std::size_t i = 1; i < items.size(); ++i) {
        write_indent(level);
        out_.append(key_width, ' ');
        out_ += items[i];
        out_ += '\n';
    }
}

// Widths come from the headers and every cell. Cells beyond the header count are ignored, and
// missing cells pad as empty. The dash row is as long as each header, not as wide as its column.
void DescribeWriter::write_table(const std::vector<std::string>& headers,
                                 const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& header : headers)
        widths.push_back(std::min(width_of(header), max_column_width));
    for (const auto& row : rows)
        for (std::size_t i = 0; i < widths.size() && i < row.size(); ++i)
            widths[i] = std::min(std::max(widths[i], width_of(row[i])), max_column_width);
    auto write_row = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            if (i > 0)
                line += "  ";
            pad_to(line, i < cells.size() ? std::string_view(cells[i]) : std::string_view(),
                   widths[i]);
        }
        // Every trailing white space goes: a cell ending in a line break (an event message)
        // would otherwise break the table's layout.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        // Level 1 indents every table row, headers included, by two spaces.
        write_text_line(1, line);
    };
    write_row(headers);
    std::vector<std::string> dashes;
    for (const auto& header : headers)
        dashes.emplace_back(width_of(header), '-');
    write_row(dashes);
    for (const auto& row : rows)
        write_row(row);
}

// Arrays of scalars are joined on one line with ", ". An array holding any object or array becomes
// a heading with "- " items. In an object element, the first member is prefixed "- " and the rest
// "  ", so they line up under it. Other elements print as "- " plus compact JSON.
void DescribeWriter::write_value(int level, std::string_view label, const Json& value) {
    if (value.is_array()) {
        if (value.empty()) {
            write_field_line(level, label, "[]");
            return;
        }
        bool nested = std::any_of(value.begin(), value.end(), [](const Json& element) {
            return element.is_object() || element.is_array();
        });
        if (!nested) {
            std::string joined;
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    joined += ", ";
                joined += value_text(&element);
                first = false;
            }
            write_field_line(level, label, joined);
            return;
        }
        write_heading(level, label);
        for (const auto& element : value) {
            if (!element.is_object()) {
                write_text_line(level + 1, "- " + value_text(&element));
                continue;
            }
            bool first = true;
            for (const auto& [key, member] : element.items()) {
                write_value(level + 1, (first ? "- " : "  ") + capitalize_key(key), member);
                first = false;
            }
        }
        return;
    }
    if (value.is_object()) {
        if (value.empty()) {
            write_field_line(level, label, "{}");
            return;
        }
        write_heading(level, label);
        for (const auto& [key, member] : value.items())
            write_value(level + 1, capitalize_key(key), member);
        return;
    }
    write_field_line(level, label, value_text(&value));
}

// Empty text gives "<unknown>". Non-empty text that does not parse still shows, as "<text>
// (<unknown> ago)".
std::string DescribeWriter::time_with_age(std::string_view time) const {
    if (time.empty())
        return "<unknown>";
    return std::string(time) + " (" + age_text(time) + " ago)";
}

std::string DescribeWriter::age_text(std::string_view time) const {
    auto seconds = seconds_of(time);
    if (!seconds)
        return "<unknown>";
    // Times in the future clamp to 0s. The cut-offs truncate down: 119 gives "119s", 7199 gives
    // "119m", 7200 gives "2h", 90000 gives "25h" and 172800 gives "2d".
    std::int64_t d = std::max<std::int64_t>(now_ - *seconds, 0);
    if (d < 120)
        return std::to_string(d) + "s";
    if (d < 7200)
        return std::to_string(d / 60) + "m";
    if (d < 172800)
        return std::to_string(d / 3600) + "h";
    return std::to_string(d / 86400) + "d";
}

// Namespace is left out when it is empty (a cluster-scoped object). Controlled By uses only the
// first owner reference.
void describe_metadata_header(DescribeWriter& out, const Json& object) {
    out.write_field_line(0, "Name", value_text(at_path(object, "metadata.name")));
    auto namespace_ = value_text(at_path(object, "metadata.namespace"));
    if (!namespace_.empty())
        out.write_field_line(0, "Namespace", namespace_);
    out.write_map_field(0, "Labels", at_path(object, "metadata.labels"));
    out.write_map_field(0, "Annotations", at_path(object, "metadata.annotations"));
    out.write_field_line(
        0, "CreationTimestamp",
        out.time_with_age(value_text(at_path(object, "metadata.creationTimestamp"))));
    const auto& owners = array_items(at_path(object, "metadata.ownerReferences"));
    if (!owners.empty())
        out.write_field_line(0, "Controlled By",
                             value_text(at_path(owners[0], "kind")) + "/" +
                                 value_text(at_path(owners[0], "name")));
}

void describe_generic_body(DescribeWriter& out, const Json& object) {
    describe_metadata_header(out, object);
    out.write_field_line(0, "API Version", value_text(at_path(object, "apiVersion")));
    out.write_field_line(0, "Kind", value_text(at_path(object, "kind")));
    // For a non-object root, the header and kind lines have already been written, with empty
    // values, before this return.
    if (!object.is_object())
        return;
    for (const auto& [key, member] : object.items())
        if (key != "apiVersion" && key != "kind" && key != "metadata")
            out.write_value(0, capitalize_key(key), member);
}

void describe_events(DescribeWriter& out, const std::vector<Json>& events) {
    if (events.empty()) {
        out.write_field_line(0, "Events", "<none>");
        return;
    }
    out.write_heading(0, "Events");
    std::vector<std::pair<std::string, const Json*>> ordered;
    for (const auto& event : events)
        ordered.emplace_back(event_time(event), &event);
    // Times are compared as strings, which matches time order only for timestamps written in the
    // same form and offset. The stable sort keeps the input order for ties, including events that
    // have no time.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<std::string>> rows;
    for (const auto& [time, event] : ordered) {
        // A missing count counts as 1. Above 1 the age gains the repeat count and the age of
        // firstTimestamp, for example "5m (x3 over 1h)".
        auto count = int_or(at_path(*event, "count"), 1);
        auto age = out.age_text(time);
        if (count > 1)
            age += " (x" + std::to_string(count) + " over " +
                   out.age_text(value_text(at_path(*event, "firstTimestamp"))) + ")";
        // Uses source.component, falling back to reportingComponent when that is empty.
        auto from = value_text(at_path(*event, "source.component"));
        if (from.empty())
            from = value_text(at_path(*event, "reportingComponent"));
        rows.push_back({value_text(at_path(*event, "type")), value_text(at_path(*event, "reason")),
                        age, from, value_text(at_path(*event, "message"))});
    }
    out.write_table({"Type", "Reason", "Age", "From", "Message"}, rows);
}

} // namespace describe
} // namespace velor::kube
