/*
 * Reads and writes each window's saved size, position and flags as a JSON object keyed by window
 * label, and decides whether a saved position can be used on the current screens. Loading reads at
 * most 1 MiB, and a read error only logs and gives no states. Any single record that is incomplete
 * or out of range is dropped, while the rest are kept. Saving writes the whole map through an
 * atomic file write.
 */
#include "desktop/window_state.hpp"
#include "common/json_read.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "logging.hpp"

namespace velor::desktop {

namespace {

constexpr std::string_view log_target = "velor_lib::desktop";
// 1 MiB, the most that load_window_states reads from the file.
constexpr std::size_t max_file_bytes = 1 << 20;
// How much of the window's top must be on a screen for the position to be kept.
constexpr int grab_height = 40;
constexpr int grab_width = 120;

// A record is kept only when all ten fields are present with the right types, every number is
// within ±1,000,000, and width and height are positive; a single failure drops the whole record.
bool read_record(const nlohmann::json& j, WindowStateRecord& r) {
    if (!j.is_object())
        return false;
    auto number = [&](const char* key, int& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer())
            return false;
        // The value is read as long long and range-checked before it is narrowed, so a huge number
        // is rejected instead of wrapping in the int.
        auto v = it->get<long long>();
        if (v < -1'000'000 || v > 1'000'000)
            return false;
        out = static_cast<int>(v);
        return true;
    };
    auto flag = [&](const char* key, bool& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_boolean())
            return false;
        out = it->get<bool>();
        return true;
    };
    return number("width", r.width) && number("height", r.height) && number("x", r.x) &&
           number("y", r.y) && number("prev_x", r.prev_x) && number("prev_y", r.prev_y) &&
           flag("maximized", r.maximized) && flag("visible", r.visible) &&
           flag("decorated", r.decorated) && flag("fullscreen", r.fullscreen) && r.width > 0 &&
           r.height > 0;
}

} // namespace

WindowStates parse_window_states(std::string_view text) {
    WindowStates states;
    auto doc = common::peer_json_or_discarded(text);
    // Any document that is not a JSON object gives an empty set of states.
    if (!doc.is_object())
        return states;
    for (const auto& [label, value] : doc.items()) {
        WindowStateRecord record;
        if (read_record(value, record))
            states.emplace(label, record);
    }
    return states;
}

std::string write_window_states(const WindowStates& states) {
    // ordered_json keeps the fields of each record in the order written below.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [label, r] : states) {
        doc[label] = {{"width", r.width},
                      {"height", r.height},
                      {"x", r.x},
                      {"y", r.y},
                      {"prev_x", r.prev_x},
                      {"prev_y", r.prev_y},
                      {"maximized", r.maximized},
                      {"visible", r.visible},
                      {"decorated", r.decorated},
                      {"fullscreen", r.fullscreen}};
    }
    // Written with an indent of two spaces.
    return doc.dump(2);
}

RestoredGeometry restored_geometry(const WindowStateRecord& record, std::span<const Rect> screens,
                                   int min_width, int min_height) {
    RestoredGeometry g;
    // The saved size is never smaller than the window's minimum.
    g.width = std::max(record.width, min_width);
    g.height = std::max(record.height, min_height);
    // A window narrower than 120 needs only its own width on the screen.
    const int grab_w = std::min(grab_width, g.width);
    for (const auto& s : screens) {
        const int left = std::max(record.x, s.x);
        const int right = std::min(record.x + g.width, s.x + s.width);
        const int top = std::max(record.y, s.y);
        const int bottom = std::min(record.y + grab_height, s.y + s.height);
        // The window's top strip, 40 high, must overlap some screen by at least the grab width and
        // half its height. For example, x=-100, y=10, width 800 on a 1920×1080 screen at 0,0
        // overlaps from 0 to 700 and from 10 to 50, so the position is kept; y=1070 overlaps only
        // 10 high, so that screen fails.
        if (right - left >= grab_w && bottom - top >= grab_height / 2) {
            g.has_position = true;
            g.x = record.x;
            g.y = record.y;
            break;
        }
    }
    // When no screen qualifies, has_position stays false and only the size is restored.
    return g;
}

std::filesystem::path window_state_path(const std::filesystem::path& config_folder) {
    return config_folder / window_state_file_name;
}

WindowStates load_window_states(const std::filesystem::path& path) {
    auto text = common::read_file_if_exists(path, max_file_bytes);
    if (!text.ok()) {
        log::warn(log_target, "could not read the window state",
                  {{"error", text.error().detail().value_or(text.error().message())}});
        return {};
    }
    // A file that does not exist gives an empty set of states, the same as an empty document.
    return *text ? parse_window_states(**text) : WindowStates{};
}

Status save_window_states(const std::filesystem::path& path, const WindowStates& states) {
    return common::write_file_atomic(path, write_window_states(states));
}

} // namespace velor::desktop
