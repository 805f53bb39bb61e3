// The app-wide preferences record: every section with its keys, types and defaults. A plain
// value: each reader gets its own copy. The backend acts on `environments`, the proxy,
// `startOnLogin`, the synced kubeconfig places, the assistant's settings and the news settings;
// the other sections are the front end's and are only stored and checked here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velor::preferences {

using OptionalText = std::optional<std::string>;

enum class Theme : std::uint8_t { system, light, dark };
enum class Protection : std::uint8_t { prod, test };
enum class AiProvider : std::uint8_t { openai, anthropic, gemini, xai, openai_compatible };
enum class PrivateAiAuthMode : std::uint8_t { oauth, api_key };
enum class RailView : std::uint8_t { hotbar, favorites, all, group };
enum class TerminalTheme : std::uint8_t { match, dark, light };

// The JSON names of the enumerations, in declaration order.
inline constexpr std::array<std::string_view, 3> theme_names{"system", "light", "dark"};
inline constexpr std::array<std::string_view, 2> protection_names{"prod", "test"};
inline constexpr std::array<std::string_view, 5> provider_names{"openai", "anthropic", "gemini",
                                                                "xai", "openaiCompatible"};
inline constexpr std::array<std::string_view, 2> auth_mode_names{"oauth", "apiKey"};
inline constexpr std::array<std::string_view, 4> rail_view_names{"hotbar", "favorites", "all",
                                                                 "group"};
inline constexpr std::array<std::string_view, 3> terminal_theme_names{"match", "dark", "light"};
inline constexpr std::array<std::string_view, 3> profile_kinds{"cmd", "powerShell", "wsl"};

template <class E, std::size_t N>
constexpr std::string_view enum_name(E value, const std::array<std::string_view, N>& names) {
    return names[static_cast<std::size_t>(value)];
}

// The terminal that terminal_start opens: the user's shell ("cmd"), PowerShell, or a WSL
// distribution by name.
struct CmdProfile {
    bool operator==(const CmdProfile&) const = default;
};
struct PowerShellProfile {
    bool operator==(const PowerShellProfile&) const = default;
};
struct WslProfile {
    std::string distro;
    bool operator==(const WslProfile&) const = default;
};
using TerminalProfile = std::variant<CmdProfile, PowerShellProfile, WslProfile>;

struct Hotbar {
    std::string name;
    std::vector<OptionalText> items; // a cluster id per slot; none for an empty slot
    bool operator==(const Hotbar&) const = default;
};

struct RailPreferences {
    bool grouped = true;
    OptionalText selected_group;
    std::vector<std::string> group_order;
    bool hide_empty_groups = true;
    bool show_problem_badges = true;
    RailView view = RailView::hotbar;
    std::vector<Hotbar> hotbars;
    std::uint32_t active_hotbar = 0;
    std::vector<std::string> favorites;
    std::map<std::string, std::string> group_colors; // ordered by key bytes
    std::map<std::string, std::string> icons;        // cluster id -> PNG data URL
    bool operator==(const RailPreferences&) const = default;
};

struct TerminalPreferences {
    std::optional<TerminalProfile> default_profile;
    bool copy_on_select = false;
    TerminalTheme theme = TerminalTheme::match;
    std::uint8_t font_size = 13;
    OptionalText font_family;
    bool operator==(const TerminalPreferences&) const = default;
};

struct CustomEnvironment {
    std::string name;
    std::string color;
    Protection protection = Protection::test;
    bool operator==(const CustomEnvironment&) const = default;
};

struct AppPreferences {
    bool colorized_clusters = true;
    bool start_on_login = false;
    OptionalText timezone;
    bool operator==(const AppPreferences&) const = default;
};

struct ProxyPreferences {
    OptionalText http_proxy;
    bool operator==(const ProxyPreferences&) const = default;
};

struct SyncedPath {
    std::string path;
    bool folder = false; // true: a folder whose files are listed; false: one kubeconfig file
    bool operator==(const SyncedPath&) const = default;
};

struct KubernetesPreferences {
    std::vector<SyncedPath> synced;
    bool operator==(const KubernetesPreferences&) const = default;
};

struct EditorPreferences {
    bool line_numbers = true;
    std::uint8_t tab_size = 2;
    std::uint8_t font_size = 12;
    OptionalText font_family;
    bool operator==(const EditorPreferences&) const = default;
};

struct TablePreferences {
    std::uint8_t row_height = 46;
    bool operator==(const TablePreferences&) const = default;
};

struct AiModel {
    std::string id;
    AiProvider provider = AiProvider::openai;
    std::string name;
    std::string model;
    OptionalText base_url;
    bool operator==(const AiModel&) const = default;
};

inline constexpr std::string_view claude_code_model = "claude-code";

struct ExternalToolsPreferences {
    bool ask_velor = false;
    std::vector<AiModel> models;
    OptionalText default_model;
    bool ask_panel_pinned = false;
    bool operator==(const ExternalToolsPreferences&) const = default;
};

struct PrivateAiPreferences {
    bool enabled = false;
    OptionalText proxy_url;
    PrivateAiAuthMode auth_mode = PrivateAiAuthMode::oauth;
    bool operator==(const PrivateAiPreferences&) const = default;
};

// One feed source; the news service describes its built-in sources with it too.
struct NewsSource {
    std::string id;
    std::string name;
    std::string url;
    bool general = false;
    std::vector<std::string> components;
    bool operator==(const NewsSource&) const = default;
};

struct NewsPreferences {
    std::vector<NewsSource> custom;
    std::vector<std::string> disabled;
    std::uint32_t interval_minutes = 60;
    bool operator==(const NewsPreferences&) const = default;
};

// The default record is a default-constructed one.
struct Preferences {
    Theme theme = Theme::dark;
    RailPreferences rail;
    TerminalPreferences terminal;
    std::vector<CustomEnvironment> environments;
    AppPreferences app;
    ProxyPreferences proxy;
    KubernetesPreferences kubernetes;
    EditorPreferences editor;
    TablePreferences tables;
    ExternalToolsPreferences external_tools;
    PrivateAiPreferences private_ai;
    NewsPreferences news;
    bool migrated = false;
    bool operator==(const Preferences&) const = default;
};

} // namespace velor::preferences
