// Tolerant reading of the preferences record: wrong values, wrong shapes, positional forms,
// enumerations, list elements that cannot be read, and the terminal profile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preferences/read.hpp"
#include "preferences/write.hpp"

namespace velor::preferences {
namespace {

using nlohmann::json;

// Reads a JSON value; on failure it reports the reason and returns the default record so the test
// can go on.
Preferences read(const json& value, DroppedEntries* dropped = nullptr) {
    auto record = read_preferences_value(value, dropped);
    EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.reason());
    return record.ok() ? std::move(record).value() : Preferences{};
}

// Same as read, but starting from the text form of the document.
Preferences read_text(std::string_view text) {
    auto record = read_preferences_text(text);
    EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.reason());
    return record.ok() ? std::move(record).value() : Preferences{};
}

// The defaults that the member cases below fall back to.
TEST(PreferencesRead, EmptyObjectIsTheDefaultRecord) {
    Preferences record = read(json::object());
    EXPECT_EQ(record, Preferences{});
    EXPECT_EQ(record.theme, Theme::dark);
    EXPECT_TRUE(record.app.colorized_clusters);
    EXPECT_TRUE(record.editor.line_numbers);
    EXPECT_EQ(record.editor.tab_size, 2);
    EXPECT_EQ(record.editor.font_size, 12);
    EXPECT_EQ(record.tables.row_height, 46);
    EXPECT_EQ(record.news.interval_minutes, 60u);
    EXPECT_EQ(record.private_ai.auth_mode, PrivateAiAuthMode::oauth);
    EXPECT_FALSE(record.external_tools.ask_velor);
    EXPECT_FALSE(record.migrated);
    EXPECT_TRUE(record.rail.grouped);
    EXPECT_EQ(record.terminal.font_size, 13);
}

// One member of the input and what it reads as.
struct MemberCase {
    const char* name;
    const char* input; // a JSON text of the whole record
    // Returns true when the record read from input is as expected.
    std::function<bool(const Preferences&)> expect;
};

class PreferencesMemberRead : public ::testing::TestWithParam<MemberCase> {};

TEST_P(PreferencesMemberRead, ReadsAsExpected) {
    const auto& c = GetParam();
    Preferences record = read_text(c.input);
    // On failure the record is written back as JSON, showing how each member was read.
    EXPECT_TRUE(c.expect(record)) << c.input << "\nread as " << write_preferences_json(record);
}

// Enum names are case-sensitive, so "Light" keeps the default dark. The object form with a single
// member whose value is null reads as that variant; any other object falls back. A tables section
// that is not an object or a usable array keeps its default of 46. A bad rowHeight reads as 0, not
// 46: a float, an exponent, a value that does not fit, or text. 10 is kept without a range check,
// and of two equal keys the last one counts. The array form gives fields by position: [30] sets
// the row height, while an empty or too long array keeps the default.
const MemberCase member_cases[] = {
    {"ThemeWrongCase", R"({"theme":"Light"})", [](auto& r) { return r.theme == Theme::dark; }},
    {"ThemeObjectForm", R"({"theme":{"light":null}})",
     [](auto& r) { return r.theme == Theme::light; }},
    {"ThemeObjectWithValue", R"({"theme":{"light":1}})",
     [](auto& r) { return r.theme == Theme::dark; }},
    {"ThemeObjectTwoMembers", R"({"theme":{"light":null,"dark":null}})",
     [](auto& r) { return r.theme == Theme::dark; }},
    {"TablesNumber", R"({"tables":5})", [](auto& r) { return r.tables.row_height == 46; }},
    {"TablesNull", R"({"tables":null})", [](auto& r) { return r.tables.row_height == 46; }},
    {"TablesEmpty", R"({"tables":{}})", [](auto& r) { return r.tables.row_height == 46; }},
    {"RowHeightFloat", R"({"tables":{"rowHeight":46.0}})",
     [](auto& r) { return r.tables.row_height == 0; }},
    {"RowHeightExponent", R"({"tables":{"rowHeight":4.6e1}})",
     [](auto& r) { return r.tables.row_height == 0; }},
    {"RowHeightTooWide", R"({"tables":{"rowHeight":300}})",
     [](auto& r) { return r.tables.row_height == 0; }},
    {"RowHeightText", R"({"tables":{"rowHeight":"46"}})",
     [](auto& r) { return r.tables.row_height == 0; }},
    {"RowHeightUnchecked", R"({"tables":{"rowHeight":10}})",
     [](auto& r) { return r.tables.row_height == 10; }},
    {"RowHeightLastWins", R"({"tables":{"rowHeight":30,"rowHeight":40}})",
     [](auto& r) { return r.tables.row_height == 40; }},
    {"TablesArray", R"({"tables":[30]})", [](auto& r) { return r.tables.row_height == 30; }},
    {"TablesEmptyArray", R"({"tables":[]})", [](auto& r) { return r.tables.row_height == 46; }},
    {"TablesArrayTooLong", R"({"tables":[30,1]})",
     [](auto& r) { return r.tables.row_height == 46; }},
    {"LineNumbersNull", R"({"editor":{"lineNumbers":null}})",
     [](auto& r) {
         // A null lineNumbers reads as false, and the other editor members keep their defaults, so
         // a bad member costs only itself.
         return !r.editor.line_numbers && r.editor.tab_size == 2 && r.editor.font_size == 12;
     }},
    {"ColorizedText", R"({"app":{"colorizedClusters":"yes"}})",
     [](auto& r) { return !r.app.colorized_clusters; }},
    {"ColorizedAbsent", R"({"app":{}})", [](auto& r) { return r.app.colorized_clusters; }},
    {"NegativeInterval", R"({"news":{"intervalMinutes":-60}})",
     [](auto& r) { return r.news.interval_minutes == 0 && r.news.custom.empty(); }},
    {"AuthModeUnknown", R"({"privateAi":{"enabled":true,"authMode":"token"}})",
     [](auto& r) {
         // A wrong-type boolean reads as false and an absent one keeps its default. A negative
         // interval reads as 0. An unknown authMode falls back to oauth while enabled is still
         // read.
         return r.private_ai.enabled && r.private_ai.auth_mode == PrivateAiAuthMode::oauth;
     }},
    {"CapitalTopKeySkipped", R"({"Theme":"light"})",
     [](auto& r) { return r.theme == Theme::dark; }},
    {"MigratedKept", R"({"migrated":true})", [](auto& r) { return r.migrated; }},
    {"ModelWithoutBaseUrl",
     R"({"externalTools":{"models":[{"id":"a","provider":"openai","name":"A","model":"gpt"}]}})",
     [](auto& r) {
         // A capitalized top-level key is skipped like any unknown key. An object-form model may
         // leave out baseUrl.
         return r.external_tools.models.size() == 1 && !r.external_tools.models[0].base_url;
     }},
    // The rail and terminal sections.
    {"RailNull", R"({"rail":null})", [](auto& r) { return r.rail == RailPreferences{}; }},
    {"RailText", R"({"rail":"x"})", [](auto& r) { return r.rail == RailPreferences{}; }},
    {"RailEmptyArray", R"({"rail":[]})", [](auto& r) { return r.rail == RailPreferences{}; }},
    {"GroupedText", R"({"rail":{"grouped":"yes"}})",
     [](auto& r) {
         // A rail that is null, text or an empty array is wholly default, and a bad grouped member
         // changes only itself.
         return !r.rail.grouped && r.rail.hide_empty_groups && r.rail.show_problem_badges &&
                r.rail.view == RailView::hotbar;
     }},
    {"ViewUnknown", R"({"rail":{"view":"list"}})",
     [](auto& r) { return r.rail.view == RailView::hotbar; }},
    {"ViewObjectForm", R"({"rail":{"view":{"all":null}}})",
     [](auto& r) { return r.rail.view == RailView::all; }},
    {"ActiveHotbarNegative", R"({"rail":{"activeHotbar":-1}})",
     [](auto& r) { return r.rail.active_hotbar == 0; }},
    {"ActiveHotbarBeyondHotbars", R"({"rail":{"activeHotbar":7,"hotbars":[]}})",
     [](auto& r) { return r.rail.active_hotbar == 7; }},
    {"GroupColorsOneNumber", R"({"rail":{"groupColors":{"a":"#000000","b":7}}})",
     [](auto& r) { return r.rail.group_colors.empty(); }},
    {"SlotsKeepPositions", R"({"rail":{"hotbars":[{"name":"H","items":[null,null,"c1"]}]}})",
     [](auto& r) {
         // activeHotbar is not checked against the number of hotbars. A single bad group color
         // empties the whole map, while null hotbar slots are kept so later items keep their
         // positions.
         return r.rail.hotbars.size() == 1 &&
                r.rail.hotbars[0].items ==
                    std::vector<OptionalText>{std::nullopt, std::nullopt, "c1"};
     }},
    {"TerminalProfileAsText", R"({"terminal":{"fontSize":16,"defaultProfile":"powerShell"}})",
     [](auto& r) { return r.terminal == TerminalPreferences{}; }},
    {"TerminalWslWithoutDistro", R"({"terminal":{"fontSize":16,"defaultProfile":{"kind":"wsl"}}})",
     [](auto& r) { return r.terminal == TerminalPreferences{}; }},
    {"TerminalCmdIgnoresDistro",
     R"({"terminal":{"fontSize":16,"defaultProfile":{"kind":"cmd","distro":"x"}}})",
     [](auto& r) {
         // A profile given as text, or wsl without a distro, resets the whole terminal section,
         // font size included. A cmd profile ignores an extra distro.
         return r.terminal.font_size == 16 &&
                r.terminal.default_profile == TerminalProfile(CmdProfile{});
     }},
    {"TerminalFontSizeTooWide", R"({"terminal":{"fontSize":300}})",
     [](auto& r) { return r.terminal.font_size == 0; }},
    {"TerminalFontSizeFraction", R"({"terminal":{"fontSize":13.5}})",
     [](auto& r) { return r.terminal.font_size == 0; }},
    {"TerminalThemeCapital", R"({"terminal":{"theme":"Dark"}})",
     [](auto& r) { return r.terminal.theme == TerminalTheme::match; }},
    {"IconKeptUnchecked", R"({"rail":{"icons":{"c1":"data:image/png;base64,"}}})",
     [](auto& r) { return r.rail.icons.at("c1") == "data:image/png;base64,"; }},
    // The whole record by position: theme, rail, terminal, environments, app, ...
    {"TopLevelArray", R"(["light",{},{},[],{"startOnLogin":true}])",
     [](auto& r) { return r.theme == Theme::light && r.app.start_on_login; }},
};

// Each case's name becomes the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(Cases, PreferencesMemberRead, ::testing::ValuesIn(member_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A list element that cannot be read costs only itself, and is reported.
struct ListCase {
    const char* name;
    const char* input;
    std::string list;
    std::function<std::size_t(const Preferences&)> kept;
};

class PreferencesListRead : public ::testing::TestWithParam<ListCase> {};

// In every case the element at index 1 is the bad one, so exactly one element survives and exactly
// one entry is reported for it.
TEST_P(PreferencesListRead, DropsOnlyTheBadElement) {
    const auto& c = GetParam();
    DroppedEntries dropped;
    auto record = read_preferences_value(json::parse(c.input), &dropped);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(c.kept(*record), 1u) << write_preferences_json(*record);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].list, c.list);
    EXPECT_EQ(dropped[0].index, 1u);
    EXPECT_FALSE(dropped[0].reason.empty());
}

// Leaving out the general flag of a news source, or the items of a hotbar, drops that element. The
// array form of a model needs all five positions even though the object form may leave out
// baseUrl. A null favorite is dropped, unlike a null hotbar slot.
const ListCase list_cases[] = {
    {"EnvironmentBadProtection",
     R"({"environments":[{"name":"Dev","color":"#00ff00","protection":"test"},
                         {"name":"Pre","color":"#00ff00","protection":"preprod"}]})",
     "environments", [](auto& r) { return r.environments.size(); }},
    {"SourceWithoutGeneral",
     R"({"news":{"custom":[{"id":"a","name":"A","url":"https://a","general":true,"components":[]},
                          {"id":"b","name":"B","url":"https://b","components":[]}],
                 "intervalMinutes":360}})",
     "news.custom", [](auto& r) { return r.news.custom.size(); }},
    {"ModelNumberBaseUrl",
     R"({"externalTools":{"models":[{"id":"a","provider":"openai","name":"A","model":"m"},
        {"id":"b","provider":"openaiCompatible","name":"B","model":"m","baseUrl":5}]}})",
     "externalTools.models", [](auto& r) { return r.external_tools.models.size(); }},
    {"ModelArrayWithoutBaseUrl",
     R"({"externalTools":{"models":[["a","openai","A","m",null],["b","openai","B","m"]]}})",
     "externalTools.models", [](auto& r) { return r.external_tools.models.size(); }},
    {"SyncedFolderText",
     R"({"kubernetes":{"synced":[{"path":"/a","folder":true},{"path":"/b","folder":"yes"}]}})",
     "kubernetes.synced", [](auto& r) { return r.kubernetes.synced.size(); }},
    {"DisabledNumber", R"({"news":{"disabled":["k8s-blog",7],"intervalMinutes":360}})",
     "news.disabled", [](auto& r) { return r.news.disabled.size(); }},
    {"HotbarWithoutItems", R"({"rail":{"hotbars":[{"name":"A","items":[]},{"name":"B"}]}})",
     "rail.hotbars", [](auto& r) { return r.rail.hotbars.size(); }},
    {"HotbarNumberSlot",
     R"({"rail":{"hotbars":[{"name":"A","items":["c"]},{"name":"B","items":[1]}]}})",
     "rail.hotbars", [](auto& r) { return r.rail.hotbars.size(); }},
    {"FavoriteNull", R"({"rail":{"favorites":["c1",null]}})", "rail.favorites",
     [](auto& r) { return r.rail.favorites.size(); }},
    {"GroupOrderNumber", R"({"rail":{"groupOrder":["a",3]}})", "rail.groupOrder",
     [](auto& r) { return r.rail.group_order.size(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, PreferencesListRead, ::testing::ValuesIn(list_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreferencesRead, DroppedElementLeavesTheRestOfTheSection) {
    // The dropped element does not reset its section: the other disabled entry and intervalMinutes
    // are kept.
    auto record = read(json::parse(R"({"news":{"disabled":["a",7],"intervalMinutes":360}})"));
    EXPECT_EQ(record.news.disabled, std::vector<std::string>{"a"});
    EXPECT_EQ(record.news.interval_minutes, 360u);
}

// Inputs that are not a record at all.
TEST(PreferencesRead, RefusesWhatIsNoRecord) {
    // A string, a number, a boolean, null or an array of 14 elements is refused, while 13 elements
    // are accepted as the positional form.
    for (const char* text :
         {R"("dark")", "5", "true", "null", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14]"}) {
        EXPECT_FALSE(read_preferences_value(json::parse(text)).ok()) << text;
    }
    EXPECT_TRUE(read_preferences_value(json::parse("[1,2,3,4,5,6,7,8,9,10,11,12,13]")).ok());
}

TEST(PreferencesRead, TextDocumentRules) {
    struct Case {
        std::string text;
        bool readable;
    };
    // Blank text, a byte order mark, trailing content, a second document, invalid UTF-8 and a bare
    // string are refused. A duplicate top-level key is refused, although a duplicate key inside a
    // section is accepted. Whitespace around the document and an empty array are accepted.
    const Case cases[] = {
        {"", false},
        {"   \r\n\t", false},
        {"\xEF\xBB\xBF{}", false},
        {"{} x", false},
        {"{}{}", false},
        {"  {}\r\n ", true},
        {R"({"theme":"light","theme":"dark"})", false},
        {R"({"tables":{"rowHeight":30,"rowHeight":40}})", true},
        {"{\"theme\":\"\xC3\x28\"}", false}, // invalid UTF-8 in a string
        {R"("text")", false},
        {"[]", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_preferences_text(c.text).ok(), c.readable) << c.text;
}

TEST(TerminalProfileRead, AcceptsTheThreeKinds) {
    // Extra members are ignored for each kind, and the array form gives the kind first and then
    // the distro.
    EXPECT_EQ(*read_terminal_profile(json::parse(R"({"kind":"cmd"})")),
              TerminalProfile(CmdProfile{}));
    EXPECT_EQ(*read_terminal_profile(json::parse(R"({"kind":"powerShell","x":1})")),
              TerminalProfile(PowerShellProfile{}));
    EXPECT_EQ(*read_terminal_profile(json::parse(R"({"kind":"wsl","distro":"Ubuntu","other":2})")),
              TerminalProfile(WslProfile{"Ubuntu"}));
    EXPECT_EQ(*read_terminal_profile(json::parse(R"(["wsl","Debian"])")),
              TerminalProfile(WslProfile{"Debian"}));
}

TEST(TerminalProfileRead, NamesWhatIsWrong) {
    struct Case {
        const char* input;
        const char* reason;
    };
    // The reason texts must match exactly, including the list of accepted kinds.
    const Case cases[] = {
        {R"("cmd")",
         "invalid type: string \"cmd\", expected internally tagged enum TerminalProfile"},
        {"null", "invalid type: null, expected internally tagged enum TerminalProfile"},
        {R"({})", "missing field `kind`"},
        {R"({"kind":"wsl"})", "missing field `distro`"},
        {R"({"kind":"PowerShell"})",
         "unknown variant `PowerShell`, expected one of `cmd`, `powerShell`, `wsl`"},
    };
    for (const auto& c : cases) {
        auto read = read_terminal_profile(json::parse(c.input));
        ASSERT_FALSE(read.ok()) << c.input;
        EXPECT_EQ(read.reason(), c.reason);
    }
}

} // namespace
} // namespace velor::preferences
