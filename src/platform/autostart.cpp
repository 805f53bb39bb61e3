#include "platform/autostart.hpp"

#include "common/app_identity.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "platform/folders.hpp"

namespace velor::platform {

namespace fs = std::filesystem;

namespace {

// One argument of the Exec key: quoted, with the reserved characters backslash-escaped
// inside the quotes, '%' doubled (field codes), then the string escapes of the key's value
// applied on top, so a literal backslash ends up as four.
std::string exec_argument(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

} // namespace

Result<fs::path> autostart_entry_path() {
    VELOR_TRY(auto base, base_folders());
    return base.config_home / "autostart" / "velor.desktop";
}

Result<fs::path> running_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return from_io_error_internal(ec);
    return path;
}

std::string autostart_entry_text(const fs::path& executable) {
    // The display form: a path that is not UTF-8 has its bad bytes replaced.
    std::string path = common::decode_utf8_lossy(executable.native());
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + std::string(common::product_name) + "\n";
    text += "Exec=" + exec_argument(path) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Status write_autostart_entry(const fs::path& entry, const fs::path& executable) {
    return common::write_file_atomic(entry, autostart_entry_text(executable));
}

Status remove_autostart_entry(const fs::path& entry) {
    std::error_code ec;
    fs::remove(entry, ec);
    // Nothing there (or no folder that could hold it): not set, so nothing to remove.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return from_io_error(ec);
    return ok_status();
}

} // namespace velor::platform
