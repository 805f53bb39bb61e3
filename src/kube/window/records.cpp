/*
 * Reads the window view and context records the front end sends as JSON, each given either as an
 * object by key or as an array by position, and reports the first problem as a failure reason.
 * RecordFields walks one record's members in declaration order and keeps only the first failure;
 * after that every read does nothing, so each reader checks for failure once at the end. The file
 * also writes the rows page reply by splicing in object texts that are already rendered, and
 * builds the context lookups and per-object rows. It also holds the path readers, the millisecond
 * time parser and the text order that every sort uses.
 */
#include "kube/window/records.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"

namespace velor::kube::window {

namespace {

using commands::invalid_type;
using commands::invalid_value;
using commands::missing_field;
using nlohmann::json;

// The members of a record given as an object (by key) or as an array of exactly the
// declared number of elements (by position). The first failure is kept.
class RecordFields {
public:
    // A wrong array length, or a value that is neither array nor object, fails at once, so every
    // later find returns null. Example: a 9-element array read as WindowView fails with "invalid
    // length 9, expected struct WindowView with 10 elements".
    RecordFields(const json& value, std::string_view record, std::size_t count) : value_(value) {
        if (value.is_array()) {
            if (value.size() != count)
                fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                 value.size(), record, count));
        } else if (!value.is_object()) {
            fail(invalid_type(value, fmt::format("struct {}", record)));
        }
    }

    // The member, or null when it is missing (a failure when required).
    const json* find(std::size_t index, std::string_view key, bool required) {
        // Stopping every read after the first failure is what keeps the first reason and not a
        // later one.
        if (failure_)
            return nullptr;
        if (value_.is_array())
            return &value_[index];
        // In object form a missing required key records missing_field, while a missing optional
        // key just yields null.
        auto it = value_.find(key);
        if (it == value_.end()) {
            if (required)
                fail(missing_field(key));
            return nullptr;
        }
        return &*it;
    }

    void text(std::size_t index, std::string_view key, std::string& out) {
        if (const json* v = find(index, key, true)) {
            if (!v->is_string())
                return fail(invalid_type(*v, "a string"));
            out = v->get<std::string>();
        }
    }
    // When the member is absent or JSON null, out is left as it was. In array form the element
    // always exists but may be null.
    void optional_text(std::size_t index, std::string_view key, std::optional<std::string>& out) {
        if (const json* v = find(index, key, false)) {
            if (v->is_null())
                return;
            if (!v->is_string())
                return fail(invalid_type(*v, "a string"));
            out = v->get<std::string>();
        }
    }
    void boolean(std::size_t index, std::string_view key, bool& out) {
        if (const json* v = find(index, key, true)) {
            if (!v->is_boolean())
                return fail(invalid_type(*v, "a boolean"));
            out = v->get<bool>();
        }
    }
    void number(std::size_t index, std::string_view key, double& out) {
        if (const json* v = find(index, key, true)) {
            if (!v->is_number())
                return fail(invalid_type(*v, "f64"));
            out = v->get<double>();
        }
    }
    void u32(std::size_t index, std::string_view key, std::uint32_t& out) {
        if (const json* v = find(index, key, true)) {
            auto read = read_u32(*v);
            if (!read.ok())
                return fail(read.reason());
            out = *read;
        }
    }
    const json* array(std::size_t index, std::string_view key) {
        const json* v = find(index, key, true);
        if (v && !v->is_array()) {
            fail(invalid_type(*v, "a sequence"));
            return nullptr;
        }
        return v;
    }
    const json* object(std::size_t index, std::string_view key) {
        const json* v = find(index, key, true);
        if (v && !v->is_object()) {
            fail(invalid_type(*v, "a map"));
            return nullptr;
        }
        return v;
    }

    // Only JSON integers pass: 3.0 is an invalid type, while -1 and 4294967296 are invalid values.
    static common::Outcome<std::uint32_t> read_u32(const json& v) {
        if (!v.is_number_integer())
            return common::Failure{invalid_type(v, "u32")};
        // A negative signed integer is tested first, because get<std::uint64_t> on it would wrap
        // to a huge value. The || short-circuits before that happens.
        bool negative =
            v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
        if (negative || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return common::Failure{invalid_value(v, "u32")};
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }

    // Later reasons are dropped, so the reply names the earliest bad member in declaration order.
    void fail(std::string reason) {
        if (!failure_)
            failure_ = std::move(reason);
    }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    const json& value_;
    std::optional<std::string> failure_;
};

} // namespace

// The positions 0 to 9 follow the WindowView member order, so the array form must list the fields
// in that order.
common::Outcome<WindowView> read_window_view(const json& value) {
    WindowView view;
    RecordFields in(value, "WindowView", 10);
    in.text(0, "filter", view.filter);
    in.boolean(1, "caseSensitive", view.case_sensitive);
    in.boolean(2, "regex", view.regex);
    in.optional_text(3, "quick", view.quick);
    in.text(4, "sortColumn", view.sort_column);
    in.boolean(5, "desc", view.desc);
    in.boolean(6, "pin", view.pin);
    in.u32(7, "offset", view.offset);
    in.u32(8, "limit", view.limit);
    // Every keep entry must be a string. The first entry that is not a string fails the whole view
    // and stops the loop.
    if (const json* keep = in.array(9, "keep")) {
        for (const auto& uid : *keep) {
            if (!uid.is_string()) {
                in.fail(invalid_type(uid, "a string"));
                break;
            }
            view.keep.push_back(uid.get<std::string>());
        }
    }
    if (in.failure())
        return common::Failure{*in.failure()};
    return view;
}

common::Outcome<Usage> read_usage(const json& value) {
    Usage usage;
    RecordFields in(value, "Usage", 4);
    // The array form lists namespace first; the object form reads by key.
    in.optional_text(0, "namespace", usage.namespace_name);
    in.text(1, "name", usage.name);
    in.number(2, "cpuMillis", usage.cpu_millis);
    in.number(3, "memoryBytes", usage.memory_bytes);
    if (in.failure())
        return common::Failure{*in.failure()};
    return usage;
}

// Problems must map uids to u32 counts, and metrics must hold Usage records, each in either form.
// The first bad entry's reason becomes the context's failure.
common::Outcome<WindowContext> read_window_context(const json& value) {
    WindowContext context;
    RecordFields in(value, "WindowContext", 3);
    in.number(0, "now", context.now);
    if (const json* problems = in.object(1, "problems")) {
        for (const auto& [uid, count] : problems->items()) {
            auto read = RecordFields::read_u32(count);
            if (!read.ok()) {
                in.fail(read.reason());
                break;
            }
            context.problems[uid] = *read;
        }
    }
    if (const json* metrics = in.array(2, "metrics")) {
        for (const auto& element : *metrics) {
            auto read = read_usage(element);
            if (!read.ok()) {
                in.fail(read.reason());
                break;
            }
            context.metrics.push_back(std::move(read).value());
        }
    }
    if (in.failure())
        return common::Failure{*in.failure()};
    return context;
}

// Object texts are spliced in unescaped. Example: total 3, next 2 and texts A and B give
// {"total":3,"next":2,"objects":[A,B]}.
std::string write_rows_page(const RowsPage& page) {
    std::string out = fmt::format(R"({{"total":{},"next":{},"objects":[)", page.total, page.next);
    bool first = true;
    for (const auto& text : page.objects) {
        if (!first)
            out += ',';
        first = false;
        out += text;
    }
    out += "]}";
    return out;
}

// A missing namespace keys the usage as "/name". When two metrics have the same key, the later one
// overwrites the earlier.
ContextLookups build_context_lookups(const WindowContext& context) {
    ContextLookups lookups;
    lookups.problems = context.problems;
    lookups.now = context.now;
    for (const auto& usage : context.metrics) {
        lookups.usage[usage.namespace_name.value_or("") + "/" + usage.name] =
            UsageFigures{usage.cpu_millis, usage.memory_bytes};
    }
    return lookups;
}

// Missing metadata members become empty texts. A missing or unparseable creation time becomes 0,
// the value WindowRow uses for unknown.
WindowRow make_window_row(const WindowKind& kind, common::JsonView object) {
    WindowRow row;
    auto meta = object.find("metadata");
    row.resource_version = meta.find("resourceVersion").string_or();
    row.uid = meta.find("uid").string_or();
    row.name = meta.find("name").string_or();
    row.namespace_name = meta.find("namespace").string_or();
    row.created = parse_time_millis(meta.find("creationTimestamp").string_or()).value_or(0);
    row.facts = kind.facts(object);
    return row;
}

std::string_view text_at(common::JsonView object, std::initializer_list<std::string_view> path) {
    return object.find_path(path).string_or();
}

std::string_view
first_text_at(common::JsonView object,
              std::initializer_list<std::initializer_list<std::string_view>> paths) {
    // An empty text counts as absent, so a path holding "" falls through to the next path.
    for (auto path : paths) {
        auto text = text_at(object, path);
        if (!text.empty())
            return text;
    }
    return {};
}

double number_at(common::JsonView object, std::initializer_list<std::string_view> path) {
    return object.find_path(path).number().value_or(0.0);
}

std::string number_text(common::JsonView value) {
    // Integers that fit read back exactly; every other number is written as the double it
    // parses to, the way nlohmann stores and dumps it.
    if (auto integer = value.integer())
        return std::to_string(*integer);
    if (auto integer = value.unsigned_integer())
        return std::to_string(*integer);
    if (auto number = value.number())
        return json(*number).dump();
    return {};
}

std::optional<double> parse_time_millis(std::string_view text) {
    auto parsed = common::parse_rfc3339(text);
    if (!parsed.ok())
        return std::nullopt;
    // Integer division truncates the fraction to whole milliseconds. Example: …T00:00:01.1239Z
    // gives 1000 + 123 = 1123 on top of the date's milliseconds.
    return static_cast<double>(parsed->seconds) * 1000.0 +
           static_cast<double>(parsed->nanos / 1'000'000);
}

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// Scalars above the Basic Multilingual Plane become surrogate pairs. Example: U+1F600 minus
// 0x10000 is 0xF600, giving high unit 0xD800 + 0x3D = 0xD83D and low unit 0xDC00 + 0x200 = 0xDE00.
std::u16string utf16_units(std::string_view text) {
    std::u16string units;
    for (char32_t c : common::to_scalars(text)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return units;
}

} // namespace

// For ASCII, byte order and UTF-16 unit order agree, so the conversion is skipped. Otherwise the
// two orders can differ from code point order: U+FF5E (unit 0xFF5E) sorts after U+1F600 (first
// unit 0xD83D), although its code point is smaller.
std::strong_ordering compare_text(std::string_view a, std::string_view b) {
    if (is_ascii(a) && is_ascii(b))
        return a.compare(b) <=> 0;
    auto ua = utf16_units(a);
    auto ub = utf16_units(b);
    return ua.compare(ub) <=> 0;
}

} // namespace velor::kube::window
