/*
 * Turns a diagnostics state into the compact JSON event text, and decides whether two states count
 * as equal for publication. write_diagnostics_event writes the fixed outer frame and hands the
 * findings and the health report to the put_ helpers, which all append to the one output string.
 * Each JSON object starts its first key with put_key(..., true), so the commas come out right. The
 * event text takes severity and category names from the two switch functions.
 */
#include "diagnostics/records.hpp"

#include <cstdio>

namespace velor::diagnostics {

namespace {

void put_string(std::string& out, std::string_view text) {
    out.push_back('"');
    // Iterating as unsigned char matters: with plain signed char, the bytes of multibyte UTF-8
    // would compare below 0x20 and be escaped one by one.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

void put_optional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        put_string(out, *text);
    else
        out += "null";
}

// Every key but the first of an object is preceded by a comma. Callers pass first as true exactly
// once per object; otherwise the output gains a leading comma or loses a separator.
void put_key(std::string& out, std::string_view key, bool first = false) {
    if (!first)
        out.push_back(',');
    put_string(out, key);
    out.push_back(':');
}

// The namespace is null for cluster-scoped objects; an empty uid is still written, as an empty
// string.
void put_object(std::string& out, const ObjectRef& object) {
    out.push_back('{');
    put_key(out, "kind", true);
    put_string(out, object.kind);
    put_key(out, "namespace");
    put_optional(out, object.namespace_);
    put_key(out, "name");
    put_string(out, object.name);
    put_key(out, "uid");
    put_string(out, object.uid);
    out.push_back('}');
}

// Keys come out in a fixed order, ending with facts as an array of label/value objects and then
// since, which may be null.
void put_finding(std::string& out, const Finding& f) {
    out.push_back('{');
    put_key(out, "id", true);
    put_string(out, f.id);
    put_key(out, "rule");
    put_string(out, f.rule);
    put_key(out, "severity");
    put_string(out, severity_name(f.severity));
    put_key(out, "object");
    put_object(out, f.object);
    put_key(out, "container");
    put_optional(out, f.container);
    put_key(out, "title");
    put_string(out, f.title);
    put_key(out, "detail");
    put_string(out, f.detail);
    put_key(out, "suggestion");
    put_string(out, f.suggestion);
    put_key(out, "facts");
    out.push_back('[');
    for (std::size_t i = 0; i < f.facts.size(); ++i) {
        if (i)
            out.push_back(',');
        out.push_back('{');
        put_key(out, "label", true);
        put_string(out, f.facts[i].label);
        put_key(out, "value");
        put_string(out, f.facts[i].value);
        out.push_back('}');
    }
    out.push_back(']');
    put_key(out, "since");
    put_optional(out, f.since);
    out.push_back('}');
}

// The callback writes each element itself into the same out it captured, so put_array only adds
// the brackets and the separating commas.
template <class T, class Fn> void put_array(std::string& out, const std::vector<T>& items, Fn fn) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.push_back(',');
        fn(items[i]);
    }
    out.push_back(']');
}

void put_report(std::string& out, const HealthReport& r) {
    out.push_back('{');
    put_key(out, "score", true);
    out += std::to_string(r.score);
    put_key(out, "grade");
    put_string(out, r.grade);
    put_key(out, "categories");
    put_array(out, r.categories, [&](const CategoryScore& c) {
        out.push_back('{');
        put_key(out, "category", true);
        put_string(out, category_name(c.category));
        put_key(out, "score");
        // A category without a score is written as null; scoring leaves the score out for
        // categories with no objects or marked unchecked.
        out += c.score ? std::to_string(*c.score) : std::string("null");
        put_key(out, "objects");
        out += std::to_string(c.objects);
        put_key(out, "critical");
        out += std::to_string(c.critical);
        put_key(out, "warnings");
        out += std::to_string(c.warnings);
        put_key(out, "unchecked");
        out += c.unchecked ? "true" : "false";
        out.push_back('}');
    });
    put_key(out, "groups");
    put_array(out, r.groups, [&](const FindingGroup& g) {
        out.push_back('{');
        put_key(out, "rule", true);
        put_string(out, g.rule);
        put_key(out, "title");
        put_string(out, g.title);
        put_key(out, "severity");
        put_string(out, severity_name(g.severity));
        put_key(out, "category");
        put_string(out, category_name(g.category));
        put_key(out, "suggestion");
        put_string(out, g.suggestion);
        put_key(out, "items");
        put_array(out, g.items, [&](const GroupItem& item) {
            out.push_back('{');
            put_key(out, "id", true);
            put_string(out, item.id);
            put_key(out, "object");
            put_object(out, item.object);
            put_key(out, "container");
            put_optional(out, item.container);
            put_key(out, "detail");
            put_string(out, item.detail);
            out.push_back('}');
        });
        out.push_back('}');
    });
    put_key(out, "namespaces");
    put_array(out, r.namespaces, [&](const NamespaceScore& n) {
        out.push_back('{');
        put_key(out, "namespace", true);
        put_string(out, n.namespace_);
        put_key(out, "score");
        out += std::to_string(n.score);
        put_key(out, "critical");
        out += std::to_string(n.critical);
        put_key(out, "warnings");
        out += std::to_string(n.warnings);
        out.push_back('}');
    });
    put_key(out, "accepted");
    out += std::to_string(r.accepted);
    put_key(out, "excluded");
    put_array(out, r.excluded, [&](const std::string& text) { put_string(out, text); });
    put_key(out, "trend");
    // Each trend point becomes a two-element array of time and score, not an object.
    put_array(out, r.trend, [&](const TrendPoint& p) {
        out.push_back('[');
        out += std::to_string(p.time);
        out.push_back(',');
        out += std::to_string(p.score);
        out.push_back(']');
    });
    out.push_back('}');
}

} // namespace

std::string_view severity_name(Severity severity) {
    switch (severity) {
    case Severity::critical:
        return "critical";
    case Severity::warning:
        return "warning";
    case Severity::info:
        return "info";
    }
    // Reached only for values outside the enumerators, which fall back to info.
    return "info";
}

std::string_view category_name(Category category) {
    switch (category) {
    case Category::workloads:
        return "workloads";
    case Category::pods:
        return "pods";
    case Category::nodes:
        return "nodes";
    case Category::network:
        return "network";
    case Category::storage:
        return "storage";
    case Category::security:
        return "security";
    }
    // Values outside the enumerators fall back to workloads.
    return "workloads";
}

// Compares what a subscriber would see. Pointer identity is a shortcut before the deep comparison
// of the shared findings and reports.
bool same_state(const DiagnosticsState& a, const DiagnosticsState& b) {
    if (a.ready != b.ready || a.error.has_value() != b.error.has_value())
        return false;
    // b.error is present here too, because presence was checked to match above. Only messages are
    // compared, so errors that differ in other fields count as equal.
    if (a.error && a.error->message() != b.error->message())
        return false;
    // The deep comparison runs only when the pointers differ, so republishing the same shared
    // vector costs nothing; both pointers must be non-null.
    if (a.findings != b.findings && *a.findings != *b.findings)
        return false;
    // Two absent reports are equal; one absent and one present are not.
    if (!a.health || !b.health)
        return !a.health && !b.health;
    return a.health == b.health || *a.health == *b.health;
}

// Expects state.findings to be non-null, as the default DiagnosticsState gives. The keys come in
// the order type, findings, ready, error, health.
std::string write_diagnostics_event(const DiagnosticsState& state) {
    std::string out;
    out.reserve(128);
    out += R"({"type":"findings","findings":)";
    put_array(out, *state.findings, [&](const Finding& f) { put_finding(out, f); });
    out += R"(,"ready":)";
    out += state.ready ? "true" : "false";
    out += R"(,"error":)";
    // serialize_app_error_compact writes the error's JSON into the same string.
    if (state.error)
        serialize_app_error_compact(*state.error, out);
    else
        out += "null";
    out += R"(,"health":)";
    if (state.health)
        put_report(out, *state.health);
    else
        out += "null";
    out.push_back('}');
    return out;
}

} // namespace velor::diagnostics
