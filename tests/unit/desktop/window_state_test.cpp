/*
 * Checks the window-state file and restored geometry: write_window_states turns named
 * WindowStateRecord values into a JSON object of ten fields each, and parse_window_states reads it
 * back, dropping only the unreadable records. save_window_states and load_window_states use the
 * path from window_state_path and leave no .tmp file behind. restored_geometry raises the size to
 * a minimum and keeps the position only when enough of the window lies on a given screen.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/window_state.hpp"

namespace velor::desktop {
namespace {

namespace fs = std::filesystem;

// Sets every field; x equals prev_x at 120 and y equals prev_y at 80.
WindowStateRecord sample() {
    WindowStateRecord r;
    r.width = 1500;
    r.height = 950;
    r.x = r.prev_x = 120;
    r.y = r.prev_y = 80;
    r.maximized = true;
    r.visible = false;
    r.decorated = true;
    r.fullscreen = false;
    return r;
}

TEST(WindowStateFile, WritesTheTenValuesAndReadsThemBack) {
    WindowStates states{{"main", sample()}};
    const std::string text = write_window_states(states);
    auto doc = nlohmann::json::parse(text);
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["main"].size(), 10u);
    EXPECT_EQ(doc["main"]["prev_x"], 120);
    EXPECT_EQ(parse_window_states(text), states);
}

// broken has a string width, negative a width below zero and list an array in place of an object;
// only main survives.
TEST(WindowStateFile, DropsOnlyTheRecordsThatCannotBeRead) {
    const std::string text = R"({
      "main": {"width": 1200, "height": 800, "x": 5, "y": 6, "prev_x": 5, "prev_y": 6,
               "maximized": false, "visible": true, "decorated": true, "fullscreen": false},
      "broken": {"width": "wide"},
      "negative": {"width": -5, "height": 800, "x": 5, "y": 6, "prev_x": 5, "prev_y": 6,
               "maximized": false, "visible": true, "decorated": true, "fullscreen": false},
      "list": [1, 2]
    })";
    auto states = parse_window_states(text);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.at("main").width, 1200);
    // Empty text, a top-level array, malformed JSON, null and a number each give an empty map
    // rather than an error.
    for (const char* bad : {"", "[]", "{not json", "null", "42"})
        EXPECT_TRUE(parse_window_states(bad).empty()) << bad;
}

TEST(WindowStateFile, SavesThroughATemporaryFileAndLoadsWhatWasSaved) {
    // The process id keeps parallel test runs apart, and remove_all clears what an earlier run
    // left.
    const fs::path dir =
        fs::temp_directory_path() / ("velor-window-state-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path file = window_state_path(dir / "app");
    EXPECT_EQ(file.filename(), ".window-state.json");
    EXPECT_TRUE(load_window_states(file).empty()); // no file yet
    WindowStates states{{"main", sample()}};
    ASSERT_TRUE(save_window_states(file, states).ok());
    EXPECT_EQ(load_window_states(file), states);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    { std::ofstream(file) << "{damaged"; }
    // A damaged file loads as no states at all.
    EXPECT_TRUE(load_window_states(file).empty());
    fs::remove_all(dir);
}

TEST(RestoredGeometry, KeepsThePositionOnlyWhereTheWindowCanBeGrabbed) {
    // Two screens side by side: the second starts at x 1920 and ends at 3200.
    const Rect screens[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    auto at = [](int x, int y, int w = 1440, int h = 900) {
        WindowStateRecord r;
        r.x = x;
        r.y = y;
        r.width = w;
        r.height = h;
        return r;
    };
    struct Case {
        WindowStateRecord record;
        RestoredGeometry expected;
    };
    // At x −1400 a 1440-wide window keeps just 40 px on the first screen, too little to keep; an
    // 800 × 600 record is raised to the 1100 × 700 minimum passed to restored_geometry.
    const Case cases[] = {
        {at(100, 50), {1440, 900, true, 100, 50}},
        {at(2000, 100), {1440, 900, true, 2000, 100}},       // on the second screen
        {at(5000, 100), {1440, 900, false, 0, 0}},           // a monitor that is gone
        {at(-1400, 100), {1440, 900, false, 0, 0}},          // only a sliver on screen
        {at(100, -500), {1440, 900, false, 0, 0}},           // title bar above every screen
        {at(100, 50, 800, 600), {1100, 700, true, 100, 50}}, // never below the minimum
    };
    for (const auto& c : cases)
        EXPECT_EQ(restored_geometry(c.record, screens, 1100, 700), c.expected)
            << c.record.x << "," << c.record.y;
    // With no screens, no position can be kept.
    EXPECT_FALSE(restored_geometry(at(0, 0), {}, 1100, 700).has_position);
}

} // namespace
} // namespace velor::desktop
