// The Windows Subsystem for Linux as the program sees it: the distribution list of
// `wsl.exe -l -v`, the decoding of its output (UTF-16LE or UTF-8), one list line, and the home
// folders of the distributions. On Linux there is no WSL: the list is empty and there are no
// home folders; the decoding and the line parser are kept for output that comes from wsl.exe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velor::host {

struct WslDistro {
    std::string name; // as wsl.exe prints it
    bool is_default = false;
    bool running = false;
    bool operator==(const WslDistro&) const = default;
};

// A distribution's home folder for the kubeconfig scan.
struct WslHomeFolder {
    std::string label; // "WSL: " and the distribution's name
    std::string path;  // \\wsl.localhost\<name>\<home with '\' for '/'>
    bool operator==(const WslHomeFolder&) const = default;
};

// UTF-16LE when the byte count is even (at least 2) and more than a quarter of the bytes at
// odd offsets are zero, with unpaired surrogates replaced; otherwise UTF-8 with invalid
// sequences replaced. A byte-order mark is kept.
std::string decode_command_output(std::string_view bytes);

// One line of the list: "* Ubuntu  Running  2". None for an empty line and for the
// distributions Docker Desktop and Rancher Desktop keep for themselves.
std::optional<WslDistro> parse_wsl_list_line(std::string_view line);

// The whole output of `wsl.exe -l -v`: decoded, split into lines, the header line skipped.
std::vector<WslDistro> parse_wsl_list_output(std::string_view bytes);

// The installed distributions; empty on this system, where WSL does not exist.
std::vector<WslDistro> list_wsl_distros();

// The entry of one home folder, from the name and the home path that the distribution printed.
WslHomeFolder wsl_home_folder_entry(std::string_view distro, std::string_view home);

// The home folders of the default and the running distributions; none on this system.
std::vector<WslHomeFolder> wsl_home_folders(const std::vector<WslDistro>& distros);

} // namespace velor::host
