/*
 * Assembles the fixed application context at start-up. generate_context fills the configuration
 * with the main window's settings, both content policies, the front-end locations, the bundle
 * icons and the updater settings. It then adds the package facts, the window icon, the access
 * authority and the caller's asset set. The package version is parsed from the built-in version
 * text by parse_semver, which strips the build and pre-release suffixes and then reads three
 * dot-separated numbers with read_number.
 */
#include "context/app_context.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/app_identity.hpp"

namespace velor::context {

namespace {

// The public key that update packages are verified against (a minisign key file, Base64).
constexpr std::string_view updater_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDE0MjNEQzYwMEU3M0Y0RUQKUldUdDlITU9ZTndq"
    "RkI0MzhlR2VmRjRpd1BSS1ZaMTdyQzU4dXBkRUd1a0ZobGltMjF5TEJhM1YK";

// Reads one decimal number from the front of `text` and moves `text` past it. A leading zero
// followed by another digit is refused, so "0" passes but "01" fails. from_chars also fails on a
// value above the uint64 range. Example: "12.3" yields 12 and leaves ".3".
bool read_number(std::string_view& text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9'))
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

WindowSettings main_window_settings() {
    WindowSettings w;
    w.label = std::string(main_window_label);
    w.url = "index.html";
    w.title = "Velor";
    w.width = 1440;
    w.height = 900;
    w.min_width = 1100;
    w.min_height = 700;
    w.visible = false; // shown once the front end has loaded
    w.decorations = false;
    w.background = {0x0F, 0x11, 0x14, 0xFF};
    return w;
}

// Fixed texts that must parse; a failure is a fault of the build.
template <class T> T must(std::optional<T> value, const char* what) {
    if (!value) {
        std::fprintf(stderr, "the generated application context is invalid: %s\n", what);
        std::abort();
    }
    return std::move(*value);
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build suffix is cut at the first '+' before any '-' is looked for, so a '-' inside the
    // build, as in "1.0.0+build-7", stays part of the build; an empty suffix after '+' or '-' is
    // malformed.
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (v.build.empty())
            return std::nullopt;
        text = text.substr(0, plus);
    }
    // Any '-' left here lies before the build, so "1.2.3-rc.1" yields pre_release "rc.1", and what
    // precedes it must be exactly three numbers.
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (v.pre_release.empty())
            return std::nullopt;
        text = text.substr(0, dash);
    }
    if (!read_number(text, v.major) || text.empty() || text[0] != '.')
        return std::nullopt;
    text.remove_prefix(1);
    if (!read_number(text, v.minor) || text.empty() || text[0] != '.')
        return std::nullopt;
    text.remove_prefix(1);
    if (!read_number(text, v.patch) || !text.empty())
        return std::nullopt;
    return v;
}

// A linear scan in configuration order that returns the first window with the label; the pointer
// addresses an element of configuration.windows.
const WindowSettings* ApplicationContext::window(std::string_view label) const {
    for (const auto& w : configuration.windows) {
        if (w.label == label)
            return &w;
    }
    return nullptr;
}

std::string_view updater_public_key() {
    return updater_key;
}

ApplicationContext generate_context(AssetSet assets) {
    ApplicationContext ctx;
    auto& config = ctx.configuration;
    config.product_name = std::string(common::product_name);
    config.version_text = std::string(common::app_version);
    config.app_identifier = std::string(common::app_identifier);
    config.windows.push_back(main_window_settings());
    config.content_policy = production_policy();
    config.development_policy = development_policy();
    config.development_address = "http://127.0.0.1:1420/";
    config.frontend_folder = "../dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    config.plugin_settings = {{"updater",
                               {{"pubkey", std::string(updater_public_key())},
                                {"requireSignedVersion", true},
                                {"windows", {{"installMode", "passive"}}}}}};

    ctx.package_facts.package_name = std::string(common::product_name);
    // must aborts the process when the built-in version text fails to parse, so the program never
    // runs with a default 0.0.0 version.
    ctx.package_facts.package_version =
        must(parse_semver(common::app_version), "the version is not a semantic version");
    ctx.package_facts.authors = "Velor team";
    ctx.package_facts.description = "Velor \xE2\x80\x94 Kubernetes desktop manager";
    ctx.package_facts.library_name = "velor";

    // The span views the static window_icon_rgba array, whose 32 * 32 * 4 bytes match these
    // dimensions.
    ctx.window_icon = {window_icon_rgba, 32, 32};
    ctx.access_authority = build_access_authority();
    ctx.assets = assets;
    return ctx;
}

} // namespace velor::context
