// The WSL list as wsl.exe writes it: the choice between UTF-16LE and UTF-8 on recorded bytes,
// the list lines, and the home-folder entries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/wsl.hpp"

namespace velor::host {
namespace {

using namespace std::string_literals;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELOR_FIXTURES_DIR) + "/preferences/" + name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::vector<WslDistro> listed{
    {"Ubuntu", true, true},
    {"Debian", false, false},
    {"Alpine", false, true},
};

TEST(WslList, Utf16OutputWithByteOrderMark) {
    std::string bytes = fixture("wsl-list-utf16le.bin");
    ASSERT_FALSE(bytes.empty());
    std::string text = decode_command_output(bytes);
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF  NAME")); // the mark stays, in the header line
    EXPECT_EQ(parse_wsl_list_output(bytes), listed);
}

TEST(WslList, Utf8Output) {
    EXPECT_EQ(parse_wsl_list_output(fixture("wsl-list-utf8.bin")), listed);
}

TEST(WslList, LoneSurrogateIsReplaced) {
    std::string bytes = fixture("wsl-list-utf16le-lone-surrogate.bin");
    EXPECT_NE(decode_command_output(bytes).find("2\xEF\xBF\xBD\r\n"), std::string::npos);
    EXPECT_EQ(parse_wsl_list_output(bytes),
              (std::vector<WslDistro>{{"Ubuntu-\xC3\xA9\xE4\xB8\xAD", false, true},
                                      {"Kali", false, false}}));
}

TEST(WslDecode, ChoosesTheEncodingByZeroBytes) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"}, // odd length: UTF-8
        {"a\0b"s, "a\0b"s},
        {"abcd", "abcd"},     // ASCII has no zero bytes
        {"a\0b\0"s, "ab"},    // UTF-16LE
        {"ab\0c"s, "ab\0c"s}, // a zero at an even offset does not count
        {"\xff\xfe"
         "a\0b\0"s,
         "\xEF\xBB\xBF"
         "ab"},                        // the byte-order mark is kept
        {"\xC3\x28", "\xEF\xBF\xBD("}, // invalid UTF-8 replaced
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_command_output(c.bytes), c.text) << c.bytes.size();
}

TEST(WslLine, Parses) {
    struct Case {
        std::string line;
        std::optional<WslDistro> distro;
    };
    const Case cases[] = {
        {"* Ubuntu    Running   2", WslDistro{"Ubuntu", true, true}},
        {"  Debian    Stopped   2", WslDistro{"Debian", false, false}},
        {"  Alpine    RUNNING   1", WslDistro{"Alpine", false, true}},
        {"  Arch", WslDistro{"Arch", false, false}},
        {"\xEF\xBB\xBF\0* Fedora Running 2\0\r"s, WslDistro{"Fedora", true, true}},
        {"  Suse   Runnings 2", WslDistro{"Suse", false, false}},
        {"  docker-desktop    Running 2", std::nullopt},
        {"  docker-desktop-data Stopped 2", std::nullopt},
        {"  Rancher-Desktop Running 2", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_wsl_list_line(c.line), c.distro) << c.line;
}

TEST(WslHomes, NoneOnThisSystem) {
    EXPECT_TRUE(list_wsl_distros().empty());
    EXPECT_TRUE(wsl_home_folders(listed).empty());
    EXPECT_EQ(wsl_home_folder_entry("Ubuntu", "/home/me"),
              (WslHomeFolder{"WSL: Ubuntu", "\\\\wsl.localhost\\Ubuntu\\home\\me"}));
}

} // namespace
} // namespace velor::host
