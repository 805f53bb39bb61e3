/*
 * Builds the access-control data that commands are checked against. Each program command from the
 * command table, and each listed shell service, gets an allow and a deny permission in its
 * catalogue. Each also gets one access entry limited to the local-origin window labelled "main".
 * check_access looks a key up in that table and admits a caller when any entry matches by origin
 * and by webview or window label glob.
 */
#include "context/access.hpp"

#include <algorithm>

#include "commands/table.hpp"

namespace velor::context {

namespace {

// The shell services the front end uses: its own title bar (minimise, maximise toggle,
// close, quit, drag) and the file and folder chooser. App events need no key: they travel on
// the page's bridge signal.
struct ShellGrant {
    std::string_view service;
    std::string_view catalogue;
    std::string_view command;
};
// service forms the access key "plugin:service|command", while catalogue names where the
// permission pair is added.
constexpr ShellGrant shell_grants[] = {
    {"dialog", "dialog", "open"},
    {"window", "core:window", "close"},
    {"window", "core:window", "destroy"},
    {"window", "core:window", "minimize"},
    {"window", "core:window", "start_dragging"},
    {"window", "core:window", "toggle_maximize"},
};

// For example, "start_dragging" gives "allow-start-dragging", which lists the command as allowed.
Permission allow_permission(std::string_view command) {
    return {permission_name("allow-", command), {std::string(command)}, {}};
}

Permission deny_permission(std::string_view command) {
    return {permission_name("deny-", command), {}, {std::string(command)}};
}

// emplace keeps an existing identifier, so a repeated command keeps its first pair.
void add_pair(ServiceCatalogue& catalogue, std::string_view command) {
    auto allow = allow_permission(command);
    auto deny = deny_permission(command);
    catalogue.permissions.emplace(allow.identifier, std::move(allow));
    catalogue.permissions.emplace(deny.identifier, std::move(deny));
}

AccessEntry main_window_entry() {
    AccessEntry entry;
    entry.origin = Origin::local;
    entry.window_patterns.emplace_back("main");
    return entry;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one back-tracking point for the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match empty text; '?' needs exactly one character, and there is no escape for
    // a literal '*' or '?'.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool entry_matches(const AccessEntry& entry, const Caller& caller) {
    // The origin must agree first; after that, one matching webview or window pattern is enough.
    if ((entry.origin == Origin::local) != caller.local_origin)
        return false;
    auto label_matches = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const GlobPattern& g) { return g.matches(label); });
    };
    return label_matches(entry.webview_patterns, caller.webview_label) ||
           label_matches(entry.window_patterns, caller.window_label);
}

} // namespace

std::string permission_name(std::string_view prefix, std::string_view command) {
    std::string name(prefix);
    for (char c : command)
        name += c == '_' ? '-' : c;
    return name;
}

bool GlobPattern::matches(std::string_view text) const {
    return glob_match(pattern_, text);
}

ServiceCatalogue build_app_catalogue() {
    ServiceCatalogue catalogue;
    for (const auto& spec : commands::command_table())
        add_pair(catalogue, spec.name);
    return catalogue;
}

// Built once on first use, giving keys such as "plugin:window|close".
const std::vector<std::string>& granted_shell_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto& g : shell_grants)
            out.push_back("plugin:" + std::string(g.service) + "|" + std::string(g.command));
        return out;
    }();
    return keys;
}

CommandAccessTable build_command_access_table() {
    CommandAccessTable table;
    for (const auto& spec : commands::command_table())
        table[std::string(spec.name)] = {main_window_entry()};
    for (const auto& key : granted_shell_keys())
        table[key] = {main_window_entry()};
    return table;
}

AccessAuthority build_access_authority() {
    AccessAuthority authority;
    authority.catalogues.emplace(std::string(app_catalogue_key), build_app_catalogue());
    for (const auto& g : shell_grants) {
        auto& catalogue = authority.catalogues[std::string(g.catalogue)];
        add_pair(catalogue, g.command);
    }
    authority.command_access = build_command_access_table();
    authority.holds_program_commands = true;
    return authority;
}

// A key missing from the table is refused just like one whose entries all fail; nullopt means
// allowed.
std::optional<std::string> check_access(const CommandAccessTable& table, std::string_view key,
                                        const Caller& caller) {
    auto it = table.find(key);
    if (it != table.end() &&
        std::any_of(it->second.begin(), it->second.end(),
                    [&](const AccessEntry& e) { return entry_matches(e, caller); }))
        return std::nullopt;
    return "Command " + std::string(key) + " not allowed by ACL";
}

} // namespace velor::context
