/*
 * Turns the text of preferences.json into a Preferences record, tolerating damage below the top
 * level. parse_preferences_text parses with a SAX handler that rejects a byte-order mark and
 * repeated top-level keys; read_preferences_value then walks tables of Member readers. Sections
 * accept an object by key or an array by position and fall back to defaults on bad values. List
 * elements are read as strict entries: one that fails is left out and reported through the Context
 * into the caller's DroppedEntries. Only unparsable text or a wrong shape of the whole value fails
 * the read.
 */
#include "preferences/read.hpp"

#include <array>
#include <set>
#include <span>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "common/json_read.hpp"
#include "logging.hpp"

namespace velor::preferences {

namespace {

using common::Failure;
using common::Outcome;
using nlohmann::json;

// Sizes top_members and caps the positional form of the whole file: an array of the record's
// values may have at most this many.
constexpr std::size_t top_level_key_count = 13;

// ---- strict converters: the value, or why it is not of the type -------------------------

Outcome<bool> as_bool(const json& value) {
    // No coercion: 0, 1 or "true" are not booleans and fail.
    if (!value.is_boolean())
        return Failure{commands::invalid_type(value, "a boolean")};
    return value.get<bool>();
}

Outcome<std::string> as_text(const json& value) {
    if (!value.is_string())
        return Failure{commands::invalid_type(value, "a string")};
    return value.get<std::string>();
}

// null is the absent text; a number or any other non-text value fails.
Outcome<OptionalText> as_optional_text(const json& value) {
    if (value.is_null())
        return OptionalText{};
    if (!value.is_string())
        return Failure{commands::invalid_type(value, "a string or null")};
    return OptionalText(value.get<std::string>());
}

// Only integers written without fraction or exponent, within the field's width.
template <class T> Outcome<T> as_unsigned(const json& value) {
    return common::json_integer<T>(value);
}

// A listed name as a string, or an object whose one member is a listed name with null.
template <class E, std::size_t N>
Outcome<E> as_enum(const json& value, const std::array<std::string_view, N>& names) {
    // Example with names {"a", "b"}: both "b" and {"b": null} give E(1); {"b": 1} is neither form
    // and fails as a wrong type; "c" fails as an unknown variant. The result is the name's index
    // cast to E, so the names must follow E's values from zero.
    const std::string* word = nullptr;
    if (value.is_string()) {
        word = &value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word = &value.begin().key();
    }
    if (word) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == *word)
                return static_cast<E>(i);
        }
        // The failure names the word read and every accepted name.
        return Failure{commands::unknown_variant(*word, std::span<const std::string_view>(names))};
    }
    return Failure{commands::invalid_type(value, "an enumeration value")};
}

// ---- the reading context: where dropped list elements are reported ----------------------

class Context {
public:
    explicit Context(DroppedEntries* dropped) : dropped_(dropped) {}

    // With no list given (nullptr) the report is discarded; read_entry relies on that to try
    // readers silently.
    void drop(std::string_view list, std::size_t index, std::string reason) {
        if (dropped_)
            dropped_->push_back({std::string(list), index, std::move(reason)});
    }

private:
    // Not owned; the caller's list must outlive the reading.
    DroppedEntries* dropped_;
};

// A list whose elements are read one by one: an element that fails is left out and reported.
// A value that is not an array is the empty list.
template <class T, class ReadElement>
std::vector<T> read_list(const json& value, std::string_view list, Context& context,
                         ReadElement read_element) {
    std::vector<T> items;
    // For example, a number where rail.favorites is expected gives an empty list and no drop
    // report.
    if (!value.is_array())
        return items;
    // Indexes are positions in the file's array: for [ok, bad, ok] the drop names index 1 and two
    // items are kept.
    for (std::size_t i = 0; i < value.size(); ++i) {
        Outcome<T> element = read_element(value[i]);
        if (element.ok())
            items.push_back(std::move(element).value());
        else
            context.drop(list, i, element.reason());
    }
    return items;
}

std::vector<std::string> read_text_list(const json& value, std::string_view list,
                                        Context& context) {
    // Elements that are not texts are left out one by one and reported under the list's name.
    return read_list<std::string>(value, list, context, as_text);
}

// A map from text to text: an object whose values are all texts; anything else is empty.
std::map<std::string, std::string> read_text_map(const json& value) {
    std::map<std::string, std::string> map;
    if (!value.is_object())
        return map;
    // One non-text value empties the whole map: {"a": "x", "b": 1} gives an empty map, not {"a":
    // "x"}.
    for (const auto& [key, member] : value.items()) {
        if (!member.is_string())
            return {};
        map.emplace(key, member.get<std::string>());
    }
    return map;
}

// ---- sections and entries: members by name or by position --------------------------------

// One member of a section or an entry. `read` stores the member's value; false means the
// whole record cannot be read (an entry's strict member, the terminal's profile).
template <class S> struct Member {
    std::string_view key;
    bool (*read)(const json& value, S& record, Context& context);
    // Only entries look at this; a section keeps the default for any missing member.
    bool required = false;
};

// A section: an object (members by name, absent ones keep their defaults, others skipped) or
// an array of the members' values in key order (a shorter array leaves the rest absent).
template <class S, std::size_t N>
std::optional<S> read_record(const json& value, const std::array<Member<S>, N>& members,
                             Context& context, bool entry) {
    S record;
    if (value.is_object()) {
        // Members are looked up in table order; object members the table does not name are
        // ignored, and the first reader to fail ends the read.
        for (const auto& member : members) {
            auto it = value.find(member.key);
            if (it == value.end()) {
                // An entry without a required member is rejected; a section simply skips the
                // absent key.
                if (entry && member.required)
                    return std::nullopt;
                continue;
            }
            // Every section member reader returns true except read_default_profile, so for
            // sections only a bad terminal profile gets here.
            if (!member.read(*it, record, context))
                return std::nullopt;
        }
        return record;
    }
    // Element i belongs to members[i]; more values than members cannot be matched, e.g. 12 values
    // for rail's 11 members reject the section.
    if (!value.is_array() || value.size() > N)
        return std::nullopt;
    // In the positional form an entry needs every member, its optional ones included.
    if (entry && value.size() < N)
        return std::nullopt;
    // A shorter section array leaves its trailing members at their defaults, e.g. [true] for rail
    // sets grouped only.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!members[i].read(value[i], record, context))
            return std::nullopt;
    }
    return record;
}

template <class S, std::size_t N>
S read_section(const json& value, const std::array<Member<S>, N>& members, Context& context) {
    // A rejected section becomes all defaults, never a partial record.
    return read_record(value, members, context, false).value_or(S{});
}

// Why an entry could not be read: the first required member that is missing or does not
// convert, or its shape.
template <class S, std::size_t N>
Outcome<S> read_entry(const json& value, const std::array<Member<S>, N>& members,
                      std::string_view type) {
    Context silent(nullptr);
    // The strict read is tried first; the code below only searches for a reason, and the records
    // it builds are thrown away.
    if (auto record = read_record(value, members, silent, true))
        return std::move(*record);
    if (value.is_object()) {
        for (const auto& member : members) {
            auto it = value.find(member.key);
            if (it == value.end() && member.required)
                return Failure{commands::missing_field(member.key)};
            // Each member is tried on a fresh scratch record; the first member in table order that
            // is missing or fails names the reason.
            S scratch;
            if (it != value.end() && !member.read(*it, scratch, silent))
                return Failure{fmt::format("invalid value of `{}` in {}", member.key, type)};
        }
    }
    // For example, a SyncedPath given as a 3-element array gives "invalid length 3, expected
    // struct SyncedPath with 2 elements". A right-length array that failed means some element was
    // wrong, and which one is not named.
    if (value.is_array() && value.size() != N)
        return Failure{fmt::format("invalid length {}, expected struct {} with {} elements",
                                   value.size(), type, N)};
    if (value.is_array())
        return Failure{fmt::format("an element of {} has the wrong type or value", type)};
    // Reached by values that are neither object nor array, e.g. a string where a CustomEnvironment
    // was expected.
    return Failure{commands::invalid_type(value, fmt::format("struct {}", type))};
}

// Member readers of sections: a wrong value takes the type's empty value.
#define VELOR_SECTION_MEMBER(Type, key, body)                                                      \
    Member<Type> {                                                                                 \
        key, [](const json& v, Type& s, [[maybe_unused]] Context& context) {                       \
            body;                                                                                  \
            return true;                                                                           \
        }                                                                                          \
    }

// Member readers of list entries: a wrong value fails the entry.
#define VELOR_ENTRY_MEMBER(Type, key, field, convert, required)                                    \
    Member<Type> {                                                                                 \
        key,                                                                                       \
            [](const json& v, Type& s, Context&) {                                                 \
                auto read = convert(v);                                                            \
                if (!read.ok())                                                                    \
                    return false;                                                                  \
                s.field = std::move(read).value();                                                 \
                return true;                                                                       \
            },                                                                                     \
            required                                                                               \
    }

// The value, or `fallback` when the conversion failed.
template <class T> T value_or(Outcome<T> read, T fallback) {
    return read.ok() ? std::move(read).value() : std::move(fallback);
}

// These give each type's empty value on failure: false, absent text and, for numbers, zero.
bool bool_or_empty(const json& v) {
    return value_or(as_bool(v), false);
}
OptionalText optional_text_or_empty(const json& v) {
    return value_or(as_optional_text(v), OptionalText{});
}
template <class T> T unsigned_or_empty(const json& v) {
    // For example, 300 for a std::uint8_t size or 12.0 written with a fraction both become 0.
    return value_or(as_unsigned<T>(v), T{0});
}
template <class E, std::size_t N>
E enum_or(const json& v, const std::array<std::string_view, N>& names, E fallback) {
    // Unlike the others, the fallback is chosen per field, such as RailView::hotbar for rail.view.
    return value_or(as_enum<E>(v, names), fallback);
}

// ---- list entries ---------------------------------------------------------------------

Outcome<Protection> as_protection(const json& v) {
    return as_enum<Protection>(v, protection_names);
}
Outcome<AiProvider> as_provider(const json& v) {
    return as_enum<AiProvider>(v, provider_names);
}
// Stricter than read_text_list: one non-text element fails the whole value and so the entry
// holding it, e.g. a NewsSource whose components contain a number is dropped.
Outcome<std::vector<std::string>> as_strict_text_list(const json& v) {
    if (!v.is_array())
        return Failure{commands::invalid_type(v, "a sequence")};
    std::vector<std::string> items;
    for (const auto& element : v) {
        auto text = as_text(element);
        if (!text.ok())
            return Failure{text.reason()};
        items.push_back(std::move(text).value());
    }
    return items;
}
Outcome<OptionalText> as_slot(const json& v) {
    return as_optional_text(v);
}
Outcome<std::vector<OptionalText>> as_slots(const json& v) {
    if (!v.is_array())
        return Failure{commands::invalid_type(v, "a sequence")};
    std::vector<OptionalText> slots;
    // null elements are kept as empty slots, so slot positions stay as written; any other non-text
    // element fails the hotbar.
    for (const auto& element : v) {
        auto slot = as_slot(element);
        if (!slot.ok())
            return Failure{slot.reason()};
        slots.push_back(std::move(slot).value());
    }
    return slots;
}

// Table order is also the positional order: an environment may be written as [name, color,
// protection].
const std::array<Member<CustomEnvironment>, 3> environment_members{
    VELOR_ENTRY_MEMBER(CustomEnvironment, "name", name, as_text, true),
    VELOR_ENTRY_MEMBER(CustomEnvironment, "color", color, as_text, true),
    VELOR_ENTRY_MEMBER(CustomEnvironment, "protection", protection, as_protection, true),
};

// folder must be a real boolean; 0 or "true" fails the whole synced path.
const std::array<Member<SyncedPath>, 2> synced_members{
    VELOR_ENTRY_MEMBER(SyncedPath, "path", path, as_text, true),
    VELOR_ENTRY_MEMBER(SyncedPath, "folder", folder, as_bool, true),
};

// baseUrl is the one optional entry member: an object may omit it, but the positional form still
// needs all five values.
const std::array<Member<AiModel>, 5> model_members{
    VELOR_ENTRY_MEMBER(AiModel, "id", id, as_text, true),
    VELOR_ENTRY_MEMBER(AiModel, "provider", provider, as_provider, true),
    VELOR_ENTRY_MEMBER(AiModel, "name", name, as_text, true),
    VELOR_ENTRY_MEMBER(AiModel, "model", model, as_text, true),
    VELOR_ENTRY_MEMBER(AiModel, "baseUrl", base_url, as_optional_text, false),
};

// All five news source members are required, components included, in object and positional form
// alike.
const std::array<Member<NewsSource>, 5> news_source_members{
    VELOR_ENTRY_MEMBER(NewsSource, "id", id, as_text, true),
    VELOR_ENTRY_MEMBER(NewsSource, "name", name, as_text, true),
    VELOR_ENTRY_MEMBER(NewsSource, "url", url, as_text, true),
    VELOR_ENTRY_MEMBER(NewsSource, "general", general, as_bool, true),
    VELOR_ENTRY_MEMBER(NewsSource, "components", components, as_strict_text_list, true),
};

// A hotbar's items is a list of slots, each text or null.
const std::array<Member<Hotbar>, 2> hotbar_members{
    VELOR_ENTRY_MEMBER(Hotbar, "name", name, as_text, true),
    VELOR_ENTRY_MEMBER(Hotbar, "items", items, as_slots, true),
};

// ---- sections -------------------------------------------------------------------------

const std::array<Member<RailPreferences>, 11> rail_members{
    VELOR_SECTION_MEMBER(RailPreferences, "grouped", s.grouped = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(RailPreferences, "selectedGroup",
                         s.selected_group = optional_text_or_empty(v)),
    VELOR_SECTION_MEMBER(RailPreferences, "groupOrder",
                         s.group_order = read_text_list(v, "rail.groupOrder", context)),
    VELOR_SECTION_MEMBER(RailPreferences, "hideEmptyGroups",
                         s.hide_empty_groups = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(RailPreferences, "showProblemBadges",
                         s.show_problem_badges = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(RailPreferences, "view",
                         s.view = enum_or(v, rail_view_names, RailView::hotbar)),
    VELOR_SECTION_MEMBER(RailPreferences, "hotbars",
                         s.hotbars = read_list<Hotbar>(v, "rail.hotbars", context,
                                                       [](const json& e) {
                                                           // A hotbar that fails is left out and reported under
                                                           // rail.hotbars at its index; the other hotbars stay.
                                                           return read_entry(e, hotbar_members,
                                                                             "Hotbar");
                                                       })),
    VELOR_SECTION_MEMBER(RailPreferences, "activeHotbar",
                         s.active_hotbar = unsigned_or_empty<std::uint32_t>(v)),
    VELOR_SECTION_MEMBER(RailPreferences, "favorites",
                         s.favorites = read_text_list(v, "rail.favorites", context)),
    VELOR_SECTION_MEMBER(RailPreferences, "groupColors", s.group_colors = read_text_map(v)),
    VELOR_SECTION_MEMBER(RailPreferences, "icons", s.icons = read_text_map(v)),
};

// A profile that is neither null nor readable makes the whole terminal section the default.
bool read_default_profile(const json& v, TerminalPreferences& s, Context&) {
    if (v.is_null()) {
        s.default_profile.reset();
        return true;
    }
    // Same rules as read_terminal_profile below: an object or a positional array of kind and
    // distro.
    auto profile = read_terminal_profile(v);
    if (!profile.ok())
        return false;
    s.default_profile = std::move(profile).value();
    return true;
}

// defaultProfile uses a plain function so that it can return false; the four macro-built members
// always succeed.
const std::array<Member<TerminalPreferences>, 5> terminal_members{
    Member<TerminalPreferences>{"defaultProfile", read_default_profile},
    VELOR_SECTION_MEMBER(TerminalPreferences, "copyOnSelect", s.copy_on_select = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(TerminalPreferences, "theme",
                         s.theme = enum_or(v, terminal_theme_names, TerminalTheme::match)),
    VELOR_SECTION_MEMBER(TerminalPreferences, "fontSize",
                         s.font_size = unsigned_or_empty<std::uint8_t>(v)),
    VELOR_SECTION_MEMBER(TerminalPreferences, "fontFamily",
                         s.font_family = optional_text_or_empty(v)),
};

const std::array<Member<AppPreferences>, 3> app_members{
    VELOR_SECTION_MEMBER(AppPreferences, "colorizedClusters",
                         s.colorized_clusters = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(AppPreferences, "startOnLogin", s.start_on_login = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(AppPreferences, "timezone", s.timezone = optional_text_or_empty(v)),
};

const std::array<Member<ProxyPreferences>, 1> proxy_members{
    VELOR_SECTION_MEMBER(ProxyPreferences, "httpProxy", s.http_proxy = optional_text_or_empty(v)),
};

const std::array<Member<KubernetesPreferences>, 1> kubernetes_members{
    VELOR_SECTION_MEMBER(KubernetesPreferences, "synced",
                         s.synced = read_list<SyncedPath>(v, "kubernetes.synced", context,
                                                          [](const json& e) {
                                                              // A synced path needs a text path and a boolean
                                                              // folder; any other shape is dropped and reported
                                                              // under kubernetes.synced.
                                                              return read_entry(e, synced_members,
                                                                                "SyncedPath");
                                                          })),
};

const std::array<Member<EditorPreferences>, 4> editor_members{
    VELOR_SECTION_MEMBER(EditorPreferences, "lineNumbers", s.line_numbers = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(EditorPreferences, "tabSize",
                         s.tab_size = unsigned_or_empty<std::uint8_t>(v)),
    VELOR_SECTION_MEMBER(EditorPreferences, "fontSize",
                         s.font_size = unsigned_or_empty<std::uint8_t>(v)),
    VELOR_SECTION_MEMBER(EditorPreferences, "fontFamily",
                         s.font_family = optional_text_or_empty(v)),
};

const std::array<Member<TablePreferences>, 1> table_members{
    VELOR_SECTION_MEMBER(TablePreferences, "rowHeight",
                         s.row_height = unsigned_or_empty<std::uint8_t>(v)),
};

const std::array<Member<ExternalToolsPreferences>, 4> external_tools_members{
    VELOR_SECTION_MEMBER(ExternalToolsPreferences, "askVelor", s.ask_velor = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(ExternalToolsPreferences, "models",
                         s.models = read_list<AiModel>(v, "externalTools.models", context,
                                                       [](const json& e) {
                                                           // A model with a bad provider, a missing required
                                                           // member or a baseUrl that is neither text nor null
                                                           // is left out and reported under
                                                           // externalTools.models.
                                                           return read_entry(e, model_members,
                                                                             "AiModel");
                                                       })),
    VELOR_SECTION_MEMBER(ExternalToolsPreferences, "defaultModel",
                         s.default_model = optional_text_or_empty(v)),
    VELOR_SECTION_MEMBER(ExternalToolsPreferences, "askPanelPinned",
                         s.ask_panel_pinned = bool_or_empty(v)),
};

// An authMode outside auth_mode_names falls back to oauth.
const std::array<Member<PrivateAiPreferences>, 3> private_ai_members{
    VELOR_SECTION_MEMBER(PrivateAiPreferences, "enabled", s.enabled = bool_or_empty(v)),
    VELOR_SECTION_MEMBER(PrivateAiPreferences, "proxyUrl", s.proxy_url = optional_text_or_empty(v)),
    VELOR_SECTION_MEMBER(PrivateAiPreferences, "authMode",
                         s.auth_mode = enum_or(v, auth_mode_names, PrivateAiAuthMode::oauth)),
};

// A custom source that fails is left out under news.custom; the disabled list keeps only its text
// elements.
const std::array<Member<NewsPreferences>, 3> news_members{
    VELOR_SECTION_MEMBER(
        NewsPreferences, "custom",
        s.custom = read_list<NewsSource>(
            v, "news.custom", context,
            [](const json& e) { return read_entry(e, news_source_members, "NewsSource"); })),
    VELOR_SECTION_MEMBER(NewsPreferences, "disabled",
                         s.disabled = read_text_list(v, "news.disabled", context)),
    VELOR_SECTION_MEMBER(NewsPreferences, "intervalMinutes",
                         s.interval_minutes = unsigned_or_empty<std::uint32_t>(v)),
};

// The top level: a key of the wrong type takes its default, which for every key is also its
// type's empty value.
const std::array<Member<Preferences>, top_level_key_count> top_members{
    VELOR_SECTION_MEMBER(Preferences, "theme", s.theme = enum_or(v, theme_names, Theme::dark)),
    VELOR_SECTION_MEMBER(Preferences, "rail", s.rail = read_section(v, rail_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "terminal",
                         s.terminal = read_section(v, terminal_members, context)),
    VELOR_SECTION_MEMBER(
        Preferences, "environments",
        s.environments = read_list<CustomEnvironment>(
            v, "environments", context,
            [](const json& e) { return read_entry(e, environment_members, "CustomEnvironment"); })),
    VELOR_SECTION_MEMBER(Preferences, "app", s.app = read_section(v, app_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "proxy", s.proxy = read_section(v, proxy_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "kubernetes",
                         s.kubernetes = read_section(v, kubernetes_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "editor",
                         s.editor = read_section(v, editor_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "tables", s.tables = read_section(v, table_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "externalTools",
                         s.external_tools = read_section(v, external_tools_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "privateAi",
                         s.private_ai = read_section(v, private_ai_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "news", s.news = read_section(v, news_members, context)),
    VELOR_SECTION_MEMBER(Preferences, "migrated", s.migrated = bool_or_empty(v)),
};

#undef VELOR_SECTION_MEMBER
#undef VELOR_ENTRY_MEMBER

// ---- the text of the file -------------------------------------------------------------

// nlohmann's DOM builder (the last occurrence of a repeated key wins), with the top-level
// keys watched for repetition.
class TopLevelDuplicateGuard {
public:
    // false turns the DOM builder's exceptions off, so errors come back through return values and
    // parse_error.
    explicit TopLevelDuplicateGuard(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        return dom_.number_float(v, s);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        // Arrays count too, so depth 1 is only the root container: keys of nested objects such as
        // rail's are at depth 2 and may repeat, the last one winning.
        ++depth_;
        return dom_.start_object(n);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        ++depth_;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool key(json::string_t& name) {
        // Returning false stops sax_parse, which then returns false; failure_ keeps the message,
        // e.g. duplicate field `theme`.
        if (depth_ == 1 && !top_keys_.insert(name).second) {
            failure_ = fmt::format("duplicate field `{}`", name);
            return false;
        }
        return dom_.key(name);
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        std::string what = e.what();
        // Keeps the text after the first "] ", dropping the bracketed exception id the library
        // puts first; a message without one is kept whole.
        auto lead = what.find("] ");
        failure_ = lead == std::string::npos ? what : what.substr(lead + 2);
        // Forwarded so the DOM builder records the error as well.
        return dom_.parse_error(0, std::string(), e);
    }

    const std::optional<std::string>& failure() const { return failure_; }

private:
    // Builds into the root passed to the constructor; the guard only watches and forwards.
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    // Nesting depth of the value being parsed: 0 outside it, 1 inside the root container.
    int depth_ = 0;
    // Top-level keys seen so far; the only keys checked for repetition.
    std::set<std::string> top_keys_;
    std::optional<std::string> failure_;
};

} // namespace

Outcome<Preferences> read_preferences_value(const json& value, DroppedEntries* dropped) {
    // A string, number or null as the whole file fails here, before any member is read.
    if (!value.is_object() && !value.is_array())
        return Failure{commands::invalid_type(value, "struct Preferences")};
    // For example, 14 values fail; 5 values fill theme, rail, terminal, environments and app in
    // that order and leave the rest at their defaults.
    if (value.is_array() && value.size() > top_level_key_count)
        return Failure{
            fmt::format("invalid length {}, expected struct Preferences with {} elements",
                        value.size(), top_level_key_count)};
    Context context(dropped);
    // Every member reader of the top level succeeds, so the record is always there.
    return read_section(value, top_members, context);
}

Outcome<json> parse_preferences_text(std::string_view text) {
    // nlohmann would skip a byte-order mark; the file must not have one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return Failure{"byte-order mark at line 1 column 1"};
    json root;
    TopLevelDuplicateGuard handler(root);
    // Strict mode (true) makes any text after the JSON value a failure.
    bool ok = json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, true);
    if (!ok || handler.failure())
        return Failure{handler.failure().value_or("the JSON text could not be read")};
    return root;
}

Outcome<Preferences> read_preferences_text(std::string_view text, DroppedEntries* dropped) {
    auto parsed = parse_preferences_text(text);
    if (!parsed.ok())
        return Failure{parsed.reason()};
    // A parsed value of the wrong shape fails here; damaged members below the top level fall back
    // to defaults instead.
    return read_preferences_value(*parsed, dropped);
}

// The rail section on its own, with the same rules and drop reports as inside the whole file.
RailPreferences read_rail_preferences(const json& value, DroppedEntries* dropped) {
    Context context(dropped);
    return read_section(value, rail_members, context);
}

TerminalPreferences read_terminal_preferences(const json& value) {
    // Terminal members read no lists, so there is nothing to report.
    Context context(nullptr);
    return read_section(value, terminal_members, context);
}

Outcome<TerminalProfile> read_terminal_profile(const json& value) {
    const json* kind = nullptr;
    const json* distro = nullptr;
    // Accepts {"kind": ..., "distro": ...} or [kind, distro]; other members of the object are
    // ignored.
    if (value.is_object()) {
        if (auto it = value.find("kind"); it != value.end())
            kind = &*it;
        if (auto it = value.find("distro"); it != value.end())
            distro = &*it;
    } else if (value.is_array()) {
        // More than kind and distro is rejected; empty and one-element arrays pass this shape
        // check.
        if (value.size() > 2)
            return Failure{
                fmt::format("invalid length {}, expected at most 2 elements", value.size())};
        // An empty array leaves kind absent, which fails as a missing kind below.
        if (!value.empty())
            kind = &value[0];
        if (value.size() > 1)
            distro = &value[1];
    } else {
        return Failure{commands::invalid_type(value, "internally tagged enum TerminalProfile")};
    }
    if (!kind)
        return Failure{commands::missing_field("kind")};
    if (!kind->is_string())
        return Failure{commands::invalid_type(*kind, "variant identifier")};
    const auto& tag = kind->get_ref<const std::string&>();
    // distro is looked at only for wsl, so {"kind": "cmd", "distro": 5} reads as cmd.
    if (tag == "cmd")
        return TerminalProfile(CmdProfile{});
    if (tag == "powerShell")
        return TerminalProfile(PowerShellProfile{});
    // Tags match exactly; anything else fails as an unknown variant listing profile_kinds.
    if (tag != "wsl")
        return Failure{
            commands::unknown_variant(tag, std::span<const std::string_view>(profile_kinds))};
    // A wsl profile needs a text distro; null or a missing distro fails.
    if (!distro)
        return Failure{commands::missing_field("distro")};
    if (!distro->is_string())
        return Failure{commands::invalid_type(*distro, "a string")};
    return TerminalProfile(WslProfile{distro->get<std::string>()});
}

void log_dropped_entries(const DroppedEntries& dropped) {
    // One warning per left-out element, with the list name, index and reason as fields.
    for (const auto& entry : dropped) {
        log::warn("velor_lib::preferences", "a preferences list entry could not be read; left out",
                  {{"list", entry.list},
                   {"index", std::to_string(entry.index)},
                   {"error", entry.reason}});
    }
}

} // namespace velor::preferences
