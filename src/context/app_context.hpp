// The application context: everything the desktop shell needs to know about the program,
// fixed when the program is built and assembled once at start-up by generate_context.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "context/assets.hpp"
#include "context/policy.hpp"

namespace velor::context {

struct Rgba {
    std::uint8_t r, g, b, a;
};

// The settings of a window the shell creates from the context.
struct WindowSettings {
    std::string label;
    std::string url; // an embedded page
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool visible = true;
    bool decorations = true; // false: the page draws the title bar
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false, focus = true;
    bool drag_drop_enabled = true;
    Rgba background{0, 0, 0, 255};
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
    bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros; none when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageFacts {
    std::string package_name;
    SemVer package_version;
    std::string_view authors;
    std::string_view description;
    std::string_view library_name;
};

struct IconImage {
    std::span<const std::uint8_t> rgba; // width * height * 4 bytes, red, green, blue, alpha
    std::uint32_t width = 0, height = 0;
};

inline constexpr std::size_t window_icon_bytes = 32 * 32 * 4;
extern const std::array<std::uint8_t, window_icon_bytes> window_icon_rgba;

struct ApplicationConfig {
    std::string product_name;
    std::string version_text;
    std::string app_identifier;
    std::vector<WindowSettings> windows;
    ContentPolicy content_policy;
    ContentPolicy development_policy;
    std::string frontend_folder;
    std::string development_address;
    std::vector<std::string> bundle_icons;
    nlohmann::json plugin_settings; // service name to its settings
};

struct ApplicationContext {
    ApplicationConfig configuration;
    PackageFacts package_facts;
    IconImage window_icon;
    AccessAuthority access_authority;
    AssetSet assets;

    // The window of that label, or null.
    const WindowSettings* window(std::string_view label) const;
};

// The main window's label; the access table grants commands to it alone.
inline constexpr std::string_view main_window_label = "main";

// Builds the context around the build's embedded assets. Reads nothing and cannot fail.
ApplicationContext generate_context(AssetSet assets);

// The key update packages are verified against (a minisign public key file, in Base64): the
// "pubkey" of the context's updater settings.
std::string_view updater_public_key();

} // namespace velor::context
