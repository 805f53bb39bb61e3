/*
 * Checks the access layer that decides which commands a page may invoke. The app catalogue holds
 * one allow and one deny permission for each entry of the command table. The command access table
 * grants each command, plus the granted shell keys, only to the local main window. The authority
 * bundles these catalogues. check_access is called with a table from build_command_access_table
 * and a Caller; it returns nullopt when the call is allowed and a refusal message otherwise. A
 * glob matcher for window labels is tested case by case.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands/table.hpp"
#include "context/access.hpp"

namespace velor::context {
namespace {

// A caller whose window and webview labels are both main, with the third field true; the access
// table test shows the same labels with false are refused.
const Caller main_page{"main", "main", true};

TEST(AppCatalogue, HoldsOneAllowAndOneDenyPermissionPerCommand) {
    const auto catalogue = build_app_catalogue();
    const auto table = commands::command_table();
    // Pins the command count at 176, so adding or removing a command also moves the 352
    // permissions in the authority test and the 182 access entries checked in app_context_test.
    ASSERT_EQ(table.size(), 176u);
    // Two permissions per command: 176 commands give 352 entries, and nothing is granted by
    // default.
    EXPECT_EQ(catalogue.permissions.size(), 2 * table.size());
    EXPECT_TRUE(catalogue.default_set.empty());
    for (const auto& spec : table) {
        const std::string name(spec.name);
        // permission_name joins the prefix to the command name with underscores turned to dashes,
        // so these lookups use the catalogue's own key form.
        auto allow = catalogue.permissions.find(permission_name("allow-", name));
        auto deny = catalogue.permissions.find(permission_name("deny-", name));
        ASSERT_NE(allow, catalogue.permissions.end()) << name;
        ASSERT_NE(deny, catalogue.permissions.end()) << name;
        // Each permission's identifier repeats its key, while the command lists keep the
        // underscored command name.
        EXPECT_EQ(allow->second.identifier, allow->first);
        EXPECT_EQ(allow->second.allowed_commands, std::vector<std::string>{name});
        EXPECT_TRUE(allow->second.denied_commands.empty());
        EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{name});
        EXPECT_TRUE(deny->second.allowed_commands.empty());
    }
    // Iteration yields every allow permission before every deny permission.
    bool seen_deny = false;
    // Once a deny- key has appeared, any later key without that prefix fails the expectation, so
    // the check passes only when all allow keys come first as one block.
    for (const auto& [id, permission] : catalogue.permissions) {
        if (id.starts_with("deny-"))
            seen_deny = true;
        else
            EXPECT_FALSE(seen_deny) << id;
    }
}

// Every underscore becomes a dash, not just the first, while allowed_commands keeps the original
// underscored name.
TEST(AppCatalogue, WritesEveryUnderscoreAsADash) {
    EXPECT_EQ(permission_name("allow-", "ask_private_secret_clear"),
              "allow-ask-private-secret-clear");
    EXPECT_EQ(permission_name("deny-", "resource_watch_ack"), "deny-resource-watch-ack");
    const auto catalogue = build_app_catalogue();
    EXPECT_EQ(catalogue.permissions.at("allow-ask-private-secret-clear").allowed_commands,
              std::vector<std::string>{"ask_private_secret_clear"});
}

TEST(AccessTable, GrantsEveryCommandAndTheShellKeysToTheMainPageOnly) {
    const auto table = build_command_access_table();
    // One key per program command plus one per granted shell key; with 176 commands and six shell
    // keys that is 182.
    EXPECT_EQ(table.size(), commands::command_table().size() + granted_shell_keys().size());
    // Each key has a single entry bound to local origin and the window pattern main, with no
    // webview pattern.
    for (const auto& [key, entries] : table) {
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_EQ(entries[0].origin, Origin::local);
        ASSERT_EQ(entries[0].window_patterns.size(), 1u);
        EXPECT_EQ(entries[0].window_patterns[0].text(), "main");
        EXPECT_TRUE(entries[0].webview_patterns.empty());
        // The main window from a local origin is let through; a different window label and a
        // non-local caller both get the same refusal text naming the key.
        EXPECT_EQ(check_access(table, key, main_page), std::nullopt) << key;
        EXPECT_EQ(check_access(table, key, {"splash", "splash", true}),
                  "Command " + key + " not allowed by ACL");
        EXPECT_EQ(check_access(table, key, {"main", "main", false}),
                  "Command " + key + " not allowed by ACL");
    }
    // The first and last keys are checked, which fixes the command names that bound the table's
    // iteration order.
    EXPECT_EQ(table.begin()->first, "account_create_begin");
    EXPECT_EQ(table.rbegin()->first, "update_install");
}

TEST(AccessTable, RefusesKeysOutsideTheGrant) {
    const auto table = build_command_access_table();
    // Keys differing from a granted one by case, surrounding spaces, truncation or emptiness are
    // refused, so the lookup is an exact string match; plugin commands outside the six granted
    // shell keys are refused as well.
    const std::string refused[] = {
        "App_info",
        "app_info ",
        " app_info",
        "app",
        "nope",
        "",
        "plugin:window|maximize",
        "plugin:window|unmaximize",
        "plugin:window|hide",
        "plugin:window|show",
        "plugin:window|set_title",
        "plugin:window|start_resize_dragging",
        "plugin:dialog|message",
        "plugin:dialog|save",
        "plugin:opener|open_url",
        "plugin:opener|open_path",
        "plugin:updater|install",
        "plugin:window-state|save_window_state",
        "plugin:webview|create_webview_window",
    };
    for (const auto& key : refused)
        EXPECT_EQ(check_access(table, key, main_page), "Command " + key + " not allowed by ACL")
            << key;
    // Compared as a set, so the order of granted_shell_keys does not matter to this check.
    const std::set<std::string> granted(granted_shell_keys().begin(), granted_shell_keys().end());
    EXPECT_EQ(granted, (std::set<std::string>{"plugin:dialog|open", "plugin:window|close",
                                              "plugin:window|destroy", "plugin:window|minimize",
                                              "plugin:window|start_dragging",
                                              "plugin:window|toggle_maximize"}));
}

TEST(AccessAuthority, CataloguesTheProgramAndTheGrantedShellServices) {
    const auto authority = build_access_authority();
    EXPECT_TRUE(authority.holds_program_commands);
    // Three catalogues: __app-acl__ holds the 352 program permissions, and core:window and dialog
    // hold the permissions behind the granted shell keys under their dashed names.
    EXPECT_EQ(authority.catalogues.size(), 3u);
    EXPECT_EQ(authority.catalogues.at("__app-acl__").permissions.size(), 352u);
    const auto& window = authority.catalogues.at("core:window").permissions;
    EXPECT_TRUE(window.contains("allow-start-dragging"));
    EXPECT_TRUE(window.contains("allow-toggle-maximize"));
    EXPECT_TRUE(authority.catalogues.at("dialog").permissions.contains("allow-open"));
}

// Matching is case-sensitive and must cover the whole label. '*' matches any run of characters,
// including an empty one, and '?' matches exactly one character. So 'm*n' fails on 'mxxx' because
// the final n has nothing to match. 'a*b*c' fails on 'acb' because no b comes before a final c.
TEST(GlobPattern, MatchesWholeLabels) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false},
        {"main", "mai", false},   {"main", "", false},     {"m*", "main", true},
        {"*", "", true},          {"ma?n", "main", true},  {"ma?n", "man", false},
        {"*ain", "main", true},   {"m*n", "mxxxn", true},  {"m*n", "mxxx", false},
        {"a*b*c", "abxbc", true}, {"a*b*c", "acb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GlobPattern(c.pattern).matches(c.label), c.match)
            << c.pattern << " vs " << c.label;
}

} // namespace
} // namespace velor::context
