// The window-state file ".window-state.json": per window label, the size, position and
// maximized and full-screen state at exit, restored when the window is created again.
// Visibility and decorations are written but never restored (the program decides them).
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velor::desktop {

inline constexpr std::string_view window_state_file_name = ".window-state.json";

struct WindowStateRecord {
    int width = 0, height = 0;
    int x = 0, y = 0;
    int prev_x = 0, prev_y = 0; // the position before maximising
    bool maximized = false, visible = false, decorated = true, fullscreen = false;
    bool operator==(const WindowStateRecord&) const = default;
};

using WindowStates = std::map<std::string, WindowStateRecord, std::less<>>;

// Reads the file's text. A record that cannot be read is dropped on its own; text that is not
// a JSON object gives no records at all.
WindowStates parse_window_states(std::string_view text);
std::string write_window_states(const WindowStates& states);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct RestoredGeometry {
    int width = 0, height = 0;
    bool has_position = false; // false: leave the placement to the system
    int x = 0, y = 0;
    bool operator==(const RestoredGeometry&) const = default;
};

// Where a window comes back: its size, at least the minimum; its position only when the top
// part of the window (where it is grabbed to move it) lies on one of the screens, so a window
// saved on a monitor that is gone does not reappear out of reach.
RestoredGeometry restored_geometry(const WindowStateRecord& record, std::span<const Rect> screens,
                                   int min_width, int min_height);

// The file in the application's configuration folder.
std::filesystem::path window_state_path(const std::filesystem::path& config_folder);

// Loads the file; a missing file gives no records, an unreadable one is logged and ignored.
WindowStates load_window_states(const std::filesystem::path& path);
// Writes the file through a temporary file beside it.
Status save_window_states(const std::filesystem::path& path, const WindowStates& states);

} // namespace velor::desktop
