/*
 * Decodes and parses the distribution list printed by wsl.exe and builds home-folder entries.
 * parse_wsl_list_output decodes the raw bytes with decode_command_output, which detects UTF-16LE
 * by the zero bytes at odd offsets. It then splits the text into lines, drops the first line as a
 * header, and hands each remaining line to parse_wsl_list_line, which reads the default marker,
 * the name and the running state from Unicode scalars. list_wsl_distros and wsl_home_folders
 * return empty lists here.
 */
#include "host/wsl.hpp"

#include <algorithm>
#include <utility>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::host {

namespace {

std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto unit_at = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    // A trailing odd byte is never read, since a unit needs two bytes.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t unit = unit_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            char16_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra
                // step of 2 consumes the low unit.
                common::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // An unpaired surrogate becomes U+FFFD (append_utf8 replaces surrogates).
        common::append_utf8(out, unit);
    }
    return out;
}

std::string to_utf8(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars)
        common::append_utf8(out, c);
    return out;
}

bool is_space(char32_t c) {
    return common::is_white_space(c);
}

// Splits at runs of white space.
std::vector<std::u32string_view> fields_of(std::u32string_view text) {
    std::vector<std::u32string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start)
            fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

bool equals_ascii_case(std::u32string_view text, std::string_view word) {
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i] >= U'A' && text[i] <= U'Z' ? text[i] + 32 : text[i];
        if (c != static_cast<char32_t>(word[i]))
            return false;
    }
    return true;
}

} // namespace

std::string decode_command_output(std::string_view bytes) {
    std::size_t n = bytes.size();
    std::size_t zeros = 0;
    // Counts zero bytes at odd offsets only, where ASCII text in UTF-16LE puts 0x00: "ab" as 61 00
    // 62 00 has two, which is above 4 / 4 = 1.
    for (std::size_t i = 1; i < n; i += 2)
        zeros += bytes[i] == '\0';
    if (n >= 2 && n % 2 == 0 && zeros > n / 4)
        return utf16le_to_utf8(bytes);
    return common::decode_utf8_lossy(bytes);
}

std::optional<WslDistro> parse_wsl_list_line(std::string_view line) {
    std::u32string text = common::to_scalars(line);
    std::u32string_view view = text;
    // A BOM, NUL or CR can remain at the line's edges after decoding; only the end also loses
    // white space, so leading spaces stay for the default-marker check below.
    auto edge = [](char32_t c) { return c == U'\uFEFF' || c == U'\0' || c == U'\r'; };
    while (!view.empty() && edge(view.front()))
        view.remove_prefix(1);
    while (!view.empty() && (edge(view.back()) || is_space(view.back())))
        view.remove_suffix(1);

    auto first = std::find_if_not(view.begin(), view.end(), is_space);
    bool is_default = first != view.end() && *first == U'*';
    while (!view.empty() && (view.front() == U' ' || view.front() == U'*'))
        view.remove_prefix(1);

    auto fields = fields_of(view);
    if (fields.empty())
        return std::nullopt;
    std::string name = to_utf8(fields[0]);
    auto lower = common::to_lower(name);
    // The prefix test runs on common::to_lower's form of the name, while the returned distribution
    // keeps the name as printed.
    if (lower.starts_with("docker-desktop") || lower.starts_with("rancher-desktop"))
        return std::nullopt;
    // The second field decides the state, so a line with only a name counts as not running;
    // "RUNNING" also matches because equals_ascii_case folds A to Z in the text.
    bool running = fields.size() > 1 && equals_ascii_case(fields[1], "running");
    return WslDistro{std::move(name), is_default, running};
}

std::vector<WslDistro> parse_wsl_list_output(std::string_view bytes) {
    std::string text = decode_command_output(bytes);
    std::vector<WslDistro> distros;
    std::string_view rest = text;
    bool header = true;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // std::exchange yields true only for the first line, which is dropped as the column
        // header.
        if (std::exchange(header, false))
            continue;
        if (auto distro = parse_wsl_list_line(line))
            distros.push_back(std::move(*distro));
    }
    return distros;
}

std::vector<WslDistro> list_wsl_distros() {
    return {};
}

WslHomeFolder wsl_home_folder_entry(std::string_view distro, std::string_view home) {
    std::string path = "\\\\wsl.localhost\\" + std::string(distro);
    for (char c : home)
        path += c == '/' ? '\\' : c;
    return {"WSL: " + std::string(distro), std::move(path)};
}

std::vector<WslHomeFolder> wsl_home_folders(const std::vector<WslDistro>&) {
    return {};
}

} // namespace velor::host
