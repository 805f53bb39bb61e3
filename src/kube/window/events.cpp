/*
 * Derives the window rows of events: event_facts reads an event's type, reason, involved object,
 * count and last-seen time, and EventKind serves those facts as sort columns, marks Warning events
 * for attention, tests the hour and day chips against the context's current time and supplies a
 * row cap keyed on event_last_seen. facts_of returns a default EventFacts when a row holds another
 * kind of facts, so every reader works on any row. Times are milliseconds since the Unix epoch,
 * with 0 meaning unknown.
 */
#include "kube/window/events.hpp"

namespace velor::kube::window {

namespace {

using common::JsonView;

constexpr double hour_millis = 3'600'000;
constexpr double day_millis = 86'400'000;

// A row holding other facts reads as this shared default, never as an error.
const EventFacts& facts_of(const WindowRow& row) {
    static const EventFacts none;
    const auto* facts = std::get_if<EventFacts>(&row.facts);
    return facts ? *facts : none;
}

// The first of these paths whose number is non-zero gives the count, so a newer series count wins
// over the older fields; when all three read 0 the event counts once.
double event_count(JsonView event) {
    for (auto path : {std::initializer_list<std::string_view>{"series", "count"},
                      std::initializer_list<std::string_view>{"deprecatedCount"},
                      std::initializer_list<std::string_view>{"count"}}) {
        if (double count = number_at(event, path); count != 0)
            return count;
    }
    return 1;
}

// Within `span` of now; an event without a time is never recent, and a NaN difference fails.
bool seen_within(const WindowRow& row, const ContextLookups& context, double span) {
    double last_seen = facts_of(row).last_seen;
    // An event stamped after now gives a negative difference and still counts as recent.
    return last_seen != 0 && context.now - last_seen <= span;
}

class EventKind final : public WindowKind {
public:
    RowFacts facts(JsonView object) const override { return event_facts(object); }

    SortValue column_value(std::string_view column, const WindowRow& row,
                           const ContextLookups&) const override {
        const auto& f = facts_of(row);
        if (column == "type")
            return f.type;
        if (column == "reason")
            return f.reason;
        if (column == "involved")
            return f.involved;
        if (column == "count")
            return f.count;
        // Negated, so the newest event has the smallest value.
        if (column == "lastSeen")
            return -f.last_seen;
        return std::monostate{};
    }

    bool attention(const WindowRow& row, const ContextLookups&) const override {
        return facts_of(row).type == "Warning";
    }

    const std::vector<std::string>& chips() const override {
        static const std::vector<std::string> names{"attention", "hour", "day"};
        return names;
    }

    bool chip_matches(std::string_view chip, const WindowRow& row,
                      const ContextLookups& context) const override {
        if (chip == "attention")
            return facts_of(row).type == "Warning";
        if (chip == "hour")
            return seen_within(row, context, hour_millis);
        if (chip == "day")
            return seen_within(row, context, day_millis);
        // An unknown chip filters nothing out.
        return true;
    }

    std::optional<RowCap> row_cap() const override {
        // The cap ranks events by event_last_seen, so events without a readable time rank as 0.
        return RowCap{2000, [](JsonView event) { return event_last_seen(event); }};
    }
};

} // namespace

double event_last_seen(JsonView event) {
    // The first non-empty text wins, in this order of preference, with the creation time as the
    // last resort.
    auto text = first_text_at(event, {{"series", "lastObservedTime"},
                                      {"deprecatedLastTimestamp"},
                                      {"lastTimestamp"},
                                      {"eventTime"},
                                      {"metadata", "creationTimestamp"}});
    if (text.empty())
        return 0;
    // A time that does not parse is treated the same as a missing one.
    return parse_time_millis(text).value_or(0);
}

EventFacts event_facts(JsonView event) {
    EventFacts facts;
    facts.type = text_at(event, {"type"});
    facts.reason = text_at(event, {"reason"});
    auto kind = first_text_at(event, {{"regarding", "kind"}, {"involvedObject", "kind"}});
    auto name = first_text_at(event, {{"regarding", "name"}, {"involvedObject", "name"}});
    // Only set when the kind is known; a missing name still gives a text such as "Pod: ".
    if (!kind.empty())
        facts.involved = std::string(kind) + ": " + std::string(name);
    facts.count = event_count(event);
    facts.last_seen = event_last_seen(event);
    return facts;
}

// One shared instance for every caller, built on first use.
const WindowKind& event_kind() {
    static const EventKind kind;
    return kind;
}

} // namespace velor::kube::window
