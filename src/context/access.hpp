// Which invoke keys a page may call: the permission pair of every program command, the
// catalogues of the shell services the front end uses, and the access table that the shell
// holds every call against before anything of the call runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velor::context {

// "allow-"/"deny-" + the command name with each "_" written as "-".
std::string permission_name(std::string_view prefix, std::string_view command);

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

// The permissions of one service (or of the program's own commands), by identifier.
struct ServiceCatalogue {
    std::map<std::string, Permission> permissions;
    std::vector<std::string> default_set;
};

inline constexpr std::string_view app_catalogue_key = "__app-acl__";

// One allow and one deny permission for every command of the command table.
ServiceCatalogue build_app_catalogue();

// The shell keys the front end may call: "plugin:<service>|<command>".
const std::vector<std::string>& granted_shell_keys();

// A glob pattern over window labels: "*" any run, "?" one character, the rest literal.
class GlobPattern {
public:
    explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
    bool matches(std::string_view text) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
};

enum class Origin : std::uint8_t { local, remote };

struct AccessEntry {
    Origin origin = Origin::local;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
};

// Invoke key to the grants under which a call of it passes; keys in byte order.
using CommandAccessTable = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

// Every program command and every granted shell key, each for local pages of the window
// labelled "main".
CommandAccessTable build_command_access_table();

struct AccessAuthority {
    std::map<std::string, ServiceCatalogue> catalogues;
    CommandAccessTable command_access;
    bool holds_program_commands = true; // program commands are checked like shell keys
};

AccessAuthority build_access_authority();

// The page that makes a call, as the shell knows it.
struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    bool local_origin = false; // the page is one of the program's own, under its own origin
};

// None when the call may go on; otherwise the refusal the page receives,
// "Command <key> not allowed by ACL".
std::optional<std::string> check_access(const CommandAccessTable& table, std::string_view key,
                                        const Caller& caller);

} // namespace velor::context
