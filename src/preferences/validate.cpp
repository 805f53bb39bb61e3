/*
 * Checks a preferences record against fixed limits before it is saved. validate_preferences runs
 * section checks in a fixed order. Each helper returns an invalid_input status built by invalid()
 * at the first rule it finds broken, usually with the rejected text as detail.
 * check_protections_kept is separate because it needs the stored record as well as the proposed
 * one. Nothing here keeps state between calls or changes the record.
 */
#include "preferences/validate.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "account/rules.hpp"
#include "app_settings.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "news/sources.hpp"
#include "preferences/rules.hpp"

namespace velor::preferences {

namespace {

// Every refusal in this file goes through invalid, so all of them carry the code invalid_input;
// the two-argument form below also attaches the rejected value as detail.
AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

AppError invalid(std::string_view message, std::string detail) {
    return invalid(message).with_detail(std::move(detail));
}

// Shared by environment colours and group colours, so both report the same text.
constexpr std::string_view colour_message = "The colour must look like #1a2b3c.";
constexpr std::string_view news_id_message = "A news source id is not valid.";

// Names are lowercased in ASCII before comparing, so "Prod" and "prod" count as duplicates, and
// "PROD" is refused if its lowercase form is a built-in environment name.
Status check_environments(const std::vector<CustomEnvironment>& environments) {
    if (environments.size() > max_environments)
        return invalid(fmt::format("At most {} environments.", max_environments));
    // Holds the lowercased names accepted so far. It is searched linearly, and the size check
    // above bounds its length.
    std::vector<std::string> seen;
    for (const auto& environment : environments) {
        VELOR_CHECK(check_group_name(environment.name));
        auto lower = ascii_lower(environment.name);
        if (is_builtin_environment_name(lower))
            return invalid("This environment exists already.", environment.name);
        if (std::find(seen.begin(), seen.end(), lower) != seen.end())
            return invalid("Two environments have the same name.", environment.name);
        if (!check_color(environment.color))
            return invalid(colour_message, environment.color);
        // Added only after every check on this environment passed, so a refused name never reaches
        // seen.
        seen.push_back(std::move(lower));
    }
    return ok_status();
}

// Ids are compared exactly, with case kept; set::insert reports false in .second when the id is
// already present.
Status check_models(const std::vector<AiModel>& models) {
    if (models.size() > max_models)
        return invalid(fmt::format("At most {} AI models.", max_models));
    std::set<std::string> ids;
    for (const auto& model : models) {
        VELOR_CHECK(check_ai_model(model));
        if (!ids.insert(model.id).second)
            return invalid("Two AI models have the same id.");
    }
    return ok_status();
}

// Both bounds are inclusive. For example, a font size of 24 passes and 25 fails.
bool in_range(std::uint8_t value, int low, int high) {
    return value >= low && value <= high;
}

// Editor and terminal font sizes share one range and one message, so the message does not say
// which of the two failed.
Status check_sizes(const Preferences& record) {
    if (!in_range(record.editor.font_size, 9, 24) || !in_range(record.terminal.font_size, 9, 24))
        return invalid("Font sizes are 9 to 24.");
    if (!in_range(record.editor.tab_size, 1, 8))
        return invalid("The tab size is 1 to 8.");
    if (!in_range(record.tables.row_height, 28, 64))
        return invalid("The row height is 28 to 64.");
    return ok_status();
}

// Font families are optional: an absent one is accepted. Iterating over pointers to the two fields
// lets one body check both.
Status check_texts(const Preferences& record) {
    for (const auto* font : {&record.editor.font_family, &record.terminal.font_family}) {
        if (*font && !check_font_name(**font))
            return invalid("A font name has letters, digits, space and '-' only.", **font);
    }
    if (record.app.timezone && !check_timezone(*record.app.timezone))
        return invalid("This is not a time zone name.", *record.app.timezone);
    // The refused address is not echoed: it may carry a password.
    if (record.proxy.http_proxy && !check_proxy_address(*record.proxy.http_proxy))
        return invalid(proxy_address_message).with_hint(proxy_address_hint);
    return ok_status();
}

Status check_synced(const std::vector<SyncedPath>& synced) {
    if (synced.size() > max_synced)
        return invalid(fmt::format("At most {} synced items.", max_synced));
    for (const auto& item : synced) {
        if (!check_synced_path(item.path))
            return invalid("Synced items are full paths.", item.path);
    }
    return ok_status();
}

// Decodes to Unicode scalars first, so non-ASCII white space is caught as well as ASCII.
bool has_white_space(std::string_view text) {
    auto scalars = common::to_scalars(text);
    return std::any_of(scalars.begin(), scalars.end(), common::is_white_space);
}

bool check_news_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme) || url.size() > 500 || has_white_space(url))
        return false;
    auto rest = url.substr(scheme.size());
    auto host = rest.substr(0, rest.find('/'));
    return !host.empty() && host.find('@') == std::string_view::npos;
}

// The name must not be blank after trimming. Its length counts characters (scalars), not bytes, so
// 60 accented letters pass.
Status check_news_source(const NewsSource& source) {
    if (account::trim_white_space(source.name).empty() || common::count_scalars(source.name) > 60)
        return invalid("News source names have 1 to 60 characters.");
    if (!check_news_url(source.url))
        return invalid("A news source address must start with https:// (no user name).",
                       source.url);
    // Both the number of components and the form of each word must pass. Each word uses the
    // cluster-id rule.
    bool components_ok =
        source.components.size() <= max_news_components &&
        std::all_of(source.components.begin(), source.components.end(),
                    [](const std::string& word) { return check_cluster_id(word); });
    if (!components_ok)
        return invalid("Components are words like ingress-nginx (at most 10).");
    return ok_status();
}

// The interval must be exactly 60, 360 or 1440 minutes; any other value, such as 120, is refused.
Status check_news(const NewsPreferences& news) {
    if (news.interval_minutes != 60 && news.interval_minutes != 360 &&
        news.interval_minutes != 1440)
        return invalid("News are checked every 1, 6 or 24 hours.");
    // The disabled list has its own limit, but the message quotes only max_news_sources.
    if (news.custom.size() > max_news_sources || news.disabled.size() > max_disabled_sources)
        return invalid(fmt::format("At most {} news sources.", max_news_sources));
    // Custom ids must be unique among themselves. Disabled ids are checked only for form, not
    // against the custom or built-in ids.
    std::set<std::string> ids;
    for (const auto& source : news.custom) {
        // A custom source may not take a built-in id: both would share one cache entry.
        if (!check_cluster_id(source.id) || news::is_builtin_source_id(source.id) ||
            !ids.insert(source.id).second)
            return invalid(news_id_message);
        VELOR_CHECK(check_news_source(source));
    }
    for (const auto& id : news.disabled) {
        if (!check_cluster_id(id))
            return invalid(news_id_message);
    }
    return ok_status();
}

// A missing or blank proxy URL means no proxy and is accepted. Only a non-blank one must pass the
// https check.
Status check_private_ai(const PrivateAiPreferences& ai) {
    if (!ai.proxy_url || account::trim_white_space(*ai.proxy_url).empty())
        return ok_status();
    if (!check_private_ai_url(*ai.proxy_url))
        return invalid("The proxy address must be an https:// URL.", *ai.proxy_url);
    return ok_status();
}

// The selected group is checked only for form; it need not appear in group_order.
Status check_groups(const RailPreferences& rail) {
    if (rail.group_order.size() > max_group_order)
        return invalid("Too many groups.");
    if (rail.selected_group)
        VELOR_CHECK(check_group_name(*rail.selected_group));
    for (const auto& name : rail.group_order)
        VELOR_CHECK(check_group_name(name));
    return ok_status();
}

// Hotbar names follow the group-name rule. The slot limit counts every entry, empty slots
// included.
Status check_hotbars(const std::vector<Hotbar>& hotbars) {
    if (hotbars.size() > max_hotbars)
        return invalid(fmt::format("At most {} hotbars.", max_hotbars));
    for (const auto& hotbar : hotbars) {
        VELOR_CHECK(check_group_name(hotbar.name));
        if (hotbar.items.size() > max_hotbar_slots)
            return invalid(fmt::format("At most {} slots in a hotbar.", max_hotbar_slots));
    }
    return ok_status();
}

// Colours are keyed by group name and icons by cluster id. One message covers a bad id or a bad
// icon. The hint rounds down, because max_icon_bytes / 1024 is integer division.
Status check_maps(const RailPreferences& rail) {
    for (const auto& [name, colour] : rail.group_colors) {
        VELOR_CHECK(check_group_name(name));
        if (!check_color(colour))
            return invalid(colour_message, colour);
    }
    if (rail.icons.size() > max_icons)
        return invalid("Too many icons.");
    for (const auto& [id, icon] : rail.icons) {
        if (!check_cluster_id(id) || !check_icon(icon))
            return invalid("The icon must be a small PNG image.")
                .with_hint(fmt::format("At most {} KB.", max_icon_bytes / 1024));
    }
    return ok_status();
}

// Empty hotbar slots are skipped; only filled ones must be cluster ids.
Status check_cluster_ids(const RailPreferences& rail) {
    auto refuse = [](const std::string& id) { return invalid("This is not a cluster id.", id); };
    for (const auto& hotbar : rail.hotbars) {
        for (const auto& slot : hotbar.items) {
            if (slot && !check_cluster_id(*slot))
                return refuse(*slot);
        }
    }
    for (const auto& id : rail.favorites) {
        if (!check_cluster_id(id))
            return refuse(id);
    }
    return ok_status();
}

} // namespace

// The list sizes of hotbars and favourites are checked before check_cluster_ids walks their
// entries.
Status validate_preferences(const Preferences& record) {
    VELOR_CHECK(check_environments(record.environments));
    VELOR_CHECK(check_models(record.external_tools.models));
    VELOR_CHECK(check_sizes(record));
    VELOR_CHECK(check_texts(record));
    VELOR_CHECK(check_synced(record.kubernetes.synced));
    VELOR_CHECK(check_news(record.news));
    VELOR_CHECK(check_private_ai(record.private_ai));
    VELOR_CHECK(check_groups(record.rail));
    VELOR_CHECK(check_hotbars(record.rail.hotbars));
    if (record.rail.favorites.size() > max_favorites)
        return invalid("Too many favourites.");
    VELOR_CHECK(check_maps(record.rail));
    return check_cluster_ids(record.rail);
}

// Each environment in next is looked up by name in current. Only environments present in both are
// compared: new ones may take any protection, and ones dropped from next are not examined.
Status check_protections_kept(const Preferences& current, const Preferences& next) {
    for (const auto& environment : next.environments) {
        const auto* stored = find_custom_environment(current.environments, environment.name);
        if (stored && stored->protection != environment.protection)
            return invalid("An environment's protection cannot be changed.", environment.name)
                .with_hint("Create a new environment with the other protection instead.");
    }
    return ok_status();
}

} // namespace velor::preferences
