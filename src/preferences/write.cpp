/*
 * Turns a preferences record into ordered JSON. A helper for each section chains
 * OrderedObject::add calls, so keys appear in the order of the chain. preferences_to_json
 * assembles the sections, and both writers serialise that same tree. The compact and pretty texts
 * therefore differ only in layout. Enumerations go through enum_name with a name table for each
 * type.
 */
#include "preferences/write.hpp"

namespace velor::preferences {

namespace {

using common::OrderedJson;
using common::OrderedObject;

// Keeps the vector's order.
OrderedJson text_array(const std::vector<std::string>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items)
        out.push_back(item);
    return out;
}

// Keys come out in std::map order, so two maps with the same entries give the same text however
// they were filled.
OrderedJson text_map(const std::map<std::string, std::string>& map) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : map) // std::map keeps byte order
        out[key] = value;
    return out;
}

// Applies write to each element in order; it is used for every list of structs.
template <class T, class Write> OrderedJson array_of(const std::vector<T>& items, Write write) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items)
        out.push_back(write(item));
    return out;
}

// Empty slots become null so positions survive. For example, slots [a, empty, b] give ["a", null,
// "b"].
OrderedJson hotbar_json(const Hotbar& hotbar) {
    OrderedJson items = OrderedJson::array();
    for (const auto& slot : hotbar.items)
        items.push_back(slot ? OrderedJson(*slot) : OrderedJson(nullptr));
    return OrderedObject().add("name", hotbar.name).add("items", std::move(items)).value();
}

OrderedJson rail_json(const RailPreferences& rail) {
    return OrderedObject()
        .add("grouped", rail.grouped)
        .add("selectedGroup", rail.selected_group)
        .add("groupOrder", text_array(rail.group_order))
        .add("hideEmptyGroups", rail.hide_empty_groups)
        .add("showProblemBadges", rail.show_problem_badges)
        .add("view", enum_name(rail.view, rail_view_names))
        .add("hotbars", array_of(rail.hotbars, hotbar_json))
        .add("activeHotbar", rail.active_hotbar)
        .add("favorites", text_array(rail.favorites))
        .add("groupColors", text_map(rail.group_colors))
        .add("icons", text_map(rail.icons))
        .value();
}

// An absent default profile becomes null; a present one becomes the object built by
// terminal_profile_to_json.
OrderedJson terminal_json(const TerminalPreferences& terminal) {
    OrderedJson profile =
        terminal.default_profile ? terminal_profile_to_json(*terminal.default_profile) : nullptr;
    return OrderedObject()
        .add("defaultProfile", std::move(profile))
        .add("copyOnSelect", terminal.copy_on_select)
        .add("theme", enum_name(terminal.theme, terminal_theme_names))
        .add("fontSize", terminal.font_size)
        .add("fontFamily", terminal.font_family)
        .value();
}

OrderedJson environment_json(const CustomEnvironment& environment) {
    return OrderedObject()
        .add("name", environment.name)
        .add("color", environment.color)
        .add("protection", enum_name(environment.protection, protection_names))
        .value();
}

OrderedJson synced_json(const SyncedPath& synced) {
    return OrderedObject().add("path", synced.path).add("folder", synced.folder).value();
}

OrderedJson model_json(const AiModel& model) {
    return OrderedObject()
        .add("id", model.id)
        .add("provider", enum_name(model.provider, provider_names))
        .add("name", model.name)
        .add("model", model.model)
        .add("baseUrl", model.base_url)
        .value();
}

OrderedJson external_tools_json(const ExternalToolsPreferences& tools) {
    return OrderedObject()
        .add("askVelor", tools.ask_velor)
        .add("models", array_of(tools.models, model_json))
        .add("defaultModel", tools.default_model)
        .add("askPanelPinned", tools.ask_panel_pinned)
        .value();
}

OrderedJson private_ai_json(const PrivateAiPreferences& ai) {
    return OrderedObject()
        .add("enabled", ai.enabled)
        .add("proxyUrl", ai.proxy_url)
        .add("authMode", enum_name(ai.auth_mode, auth_mode_names))
        .value();
}

OrderedJson news_json(const NewsPreferences& news) {
    return OrderedObject()
        .add("custom", array_of(news.custom, news_source_to_json))
        .add("disabled", text_array(news.disabled))
        .add("intervalMinutes", news.interval_minutes)
        .value();
}

} // namespace

// profile_kinds is indexed by the variant's alternative index, so the table's order must match the
// order of TerminalProfile's alternatives. Only a WslProfile adds "distro".
OrderedJson terminal_profile_to_json(const TerminalProfile& profile) {
    OrderedObject out;
    out.add("kind", profile_kinds[profile.index()]);
    if (const auto* wsl = std::get_if<WslProfile>(&profile))
        out.add("distro", wsl->distro);
    return std::move(out).value();
}

OrderedJson news_source_to_json(const NewsSource& source) {
    return OrderedObject()
        .add("id", source.id)
        .add("name", source.name)
        .add("url", source.url)
        .add("general", source.general)
        .add("components", text_array(source.components))
        .value();
}

// Appends to output without clearing it, so several sources can be written into one buffer.
void write_news_source(const NewsSource& source, std::string& output) {
    output += common::write_compact(news_source_to_json(source));
}

// The small sections app, proxy, kubernetes, editor and tables are built inline. The larger ones
// come from the helpers above.
OrderedJson preferences_to_json(const Preferences& record) {
    return OrderedObject()
        .add("theme", enum_name(record.theme, theme_names))
        .add("rail", rail_json(record.rail))
        .add("terminal", terminal_json(record.terminal))
        .add("environments", array_of(record.environments, environment_json))
        .add("app", OrderedObject()
                        .add("colorizedClusters", record.app.colorized_clusters)
                        .add("startOnLogin", record.app.start_on_login)
                        .add("timezone", record.app.timezone)
                        .value())
        .add("proxy", OrderedObject().add("httpProxy", record.proxy.http_proxy).value())
        .add("kubernetes",
             OrderedObject().add("synced", array_of(record.kubernetes.synced, synced_json)).value())
        .add("editor", OrderedObject()
                           .add("lineNumbers", record.editor.line_numbers)
                           .add("tabSize", record.editor.tab_size)
                           .add("fontSize", record.editor.font_size)
                           .add("fontFamily", record.editor.font_family)
                           .value())
        .add("tables", OrderedObject().add("rowHeight", record.tables.row_height).value())
        .add("externalTools", external_tools_json(record.external_tools))
        .add("privateAi", private_ai_json(record.private_ai))
        .add("news", news_json(record.news))
        .add("migrated", record.migrated)
        .value();
}

// Builds the tree again on each call; nothing is cached between calls.
std::string write_preferences_json(const Preferences& record) {
    return common::write_compact(preferences_to_json(record));
}

std::string write_preferences_file_text(const Preferences& record) {
    return common::write_pretty(preferences_to_json(record));
}

} // namespace velor::preferences
