/*
 * Brings a loaded record back inside the limits of rules.hpp, in place. List elements that fail
 * their rule are removed and the list is then cut to its maximum, sizes are clamped, and optional
 * texts that fail are cleared. Hotbars are the exception: a bad name is renamed and a bad slot
 * emptied, so positions survive. The helpers share no state.
 */
#include "preferences/repair.hpp"

#include <algorithm>

#include "app_settings.hpp"
#include "preferences/rules.hpp"

namespace velor::preferences {

namespace {

// Filters before truncating, so the limit counts only valid items and survivors keep their order:
// 25 models of which 3 fail leave 22, then the first 20 stay.
template <class T, class Keep>
void keep_valid(std::vector<T>& items, std::size_t limit, Keep keep) {
    std::erase_if(items, [&](const T& item) { return !keep(item); });
    if (items.size() > limit)
        items.resize(limit);
}

template <class T> T clamp_to(T value, T low, T high) {
    return std::clamp(value, low, high);
}

// An absent value stays absent; a present one that fails the rule becomes absent rather than a
// default.
void clear_unless(OptionalText& text, bool (*rule)(std::string_view)) {
    if (text && !rule(*text))
        text.reset();
}

bool valid_group_name(const std::string& name) {
    return check_group_name(name).ok();
}

void repair_models(ExternalToolsPreferences& tools) {
    keep_valid(tools.models, max_models,
               [](const AiModel& model) { return check_ai_model(model).ok(); });
    // Runs after the filter, so a default naming a dropped model is cleared. The claude-code name
    // stays without an entry, since check_ai_model refuses it as an id.
    if (!tools.default_model || *tools.default_model == claude_code_model)
        return;
    bool named = std::any_of(tools.models.begin(), tools.models.end(), [&](const AiModel& model) {
        return model.id == *tools.default_model;
    });
    if (!named)
        tools.default_model.reset();
}

void repair_sizes(Preferences& record) {
    // A font size of 30 becomes 24 and one of 5 becomes 9.
    record.editor.font_size = clamp_to<std::uint8_t>(record.editor.font_size, 9, 24);
    record.terminal.font_size = clamp_to<std::uint8_t>(record.terminal.font_size, 9, 24);
    record.editor.tab_size = clamp_to<std::uint8_t>(record.editor.tab_size, 1, 8);
    record.tables.row_height = clamp_to<std::uint8_t>(record.tables.row_height, 28, 64);
}

void repair_environments(std::vector<CustomEnvironment>& environments) {
    // Names are added even for failing entries, so "Staging" with a bad colour followed by a valid
    // "staging" leaves neither.
    std::vector<std::string> seen; // one list for the whole pass: the first entry of a name decides
    keep_valid(environments, max_environments, [&](const CustomEnvironment& environment) {
        return check_custom_environment(seen, environment);
    });
}

void repair_hotbars(std::vector<Hotbar>& hotbars) {
    // Hotbars are only cut, never removed for content; a bad name becomes its 1-based position, so
    // the third turns into "Hotbar 3".
    if (hotbars.size() > max_hotbars)
        hotbars.resize(max_hotbars);
    for (std::size_t i = 0; i < hotbars.size(); ++i) {
        auto& hotbar = hotbars[i];
        if (!valid_group_name(hotbar.name))
            hotbar.name = "Hotbar " + std::to_string(i + 1);
        if (hotbar.items.size() > max_hotbar_slots)
            hotbar.items.resize(max_hotbar_slots);
        // A bad slot becomes empty, so the others keep their positions.
        for (auto& slot : hotbar.items)
            clear_unless(slot, check_cluster_id);
    }
}

template <class Keep> void keep_map_entries(std::map<std::string, std::string>& map, Keep keep) {
    std::erase_if(map, [&](const auto& entry) { return !keep(entry.first, entry.second); });
}

void repair_rail(RailPreferences& rail) {
    keep_valid(rail.group_order, max_group_order, valid_group_name);
    if (rail.selected_group && !valid_group_name(*rail.selected_group))
        rail.selected_group.reset();
    repair_hotbars(rail.hotbars);
    keep_valid(rail.favorites, max_favorites,
               [](const std::string& id) { return check_cluster_id(id); });
    keep_map_entries(rail.group_colors, [](const std::string& key, const std::string& value) {
        return valid_group_name(key) && check_color(value);
    });
    keep_map_entries(rail.icons, [](const std::string& key, const std::string& value) {
        return check_cluster_id(key) && check_icon(value);
    });
    // The map is ordered by key bytes, so the greatest keys go until max_icons remain, after
    // invalid icons are already gone.
    while (rail.icons.size() > max_icons)
        rail.icons.erase(std::prev(rail.icons.end())); // the greatest key goes first
}

} // namespace

void repair_preferences(Preferences& record) {
    repair_models(record.external_tools);
    repair_sizes(record);
    clear_unless(record.editor.font_family, check_font_name);
    clear_unless(record.terminal.font_family, check_font_name);
    clear_unless(record.app.timezone, check_timezone);
    clear_unless(record.proxy.http_proxy, check_proxy_address);
    // Only the path is checked; the folder flag is kept as read.
    keep_valid(record.kubernetes.synced, max_synced,
               [](const SyncedPath& synced) { return check_synced_path(synced.path); });
    repair_environments(record.environments);
    repair_rail(record.rail);
}

} // namespace velor::preferences
