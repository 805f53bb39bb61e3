// The bodies of the host commands: the program's folders, showing one of them, the WSL
// distributions and the clipboard's text.
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "host/clipboard.hpp"
#include "host/folders.hpp"
#include "host/wsl.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

namespace asio = boost::asio;
using common::OrderedJson;
using common::OrderedObject;

std::string display_path(const std::filesystem::path& path) {
    return common::decode_utf8_lossy(path.native());
}

// Each folder is resolved in a fixed order (data, kubeconfigs, logs), so the reply members follow
// that order.
asio::awaitable<BodyResult> host_folders(CallContext&) {
    OrderedObject reply;
    for (auto [key, folder] : {std::pair{"data", host::HostFolder::data},
                               std::pair{"kubeconfigs", host::HostFolder::kubeconfigs},
                               std::pair{"logs", host::HostFolder::logs}}) {
        auto path = host::resolve_host_folder(folder);
        // The first folder that cannot be resolved ends the command with its error, and no partial
        // reply is sent.
        if (!path.ok())
            co_return std::move(path).error();
        // The path is turned into text with the lossy UTF-8 decoder rather than with
        // path::string(), so a folder whose native name is not valid UTF-8 still gets a value.
        reply.add(key, display_path(*path));
    }
    co_return BodyOutput::raw(common::write_compact(reply.value()));
}

asio::awaitable<BodyResult> host_open_folder(CallContext& context) {
    auto folder = host::host_folder_from_word(context.word("folderId"));
    Shell& shell = context.shell();
    // Preparing the folder and asking the shell to open it both run inside the blocking call. The
    // shell is captured by reference, and the lambda runs only while this coroutine awaits it.
    auto opened = co_await context.blocking([folder, &shell]() -> Status {
        VELOR_TRY(auto path, host::prepare_host_folder(folder));
        // open_external reports trouble by returning a failure text. That text becomes the detail
        // of an io error, and a call that returns nothing counts as success.
        if (auto failure = shell.open_external(path.string()))
            return AppError::make(ErrorCode::io, "The folder could not be opened.")
                .with_detail(std::move(*failure));
        return ok_status();
    });
    if (!opened.ok())
        co_return std::move(opened).error();
    co_return BodyOutput{};
}

asio::awaitable<BodyResult> host_info(CallContext& context) {
    // The listing returns the distributions themselves rather than a Result, so this command has
    // no error path.
    auto distros = co_await context.blocking([] { return host::list_wsl_distros(); });
    OrderedJson list = OrderedJson::array();
    OrderedJson default_name = nullptr;
    for (const auto& distro : distros) {
        // Only the first distribution flagged as default becomes wslDistro. If none is flagged,
        // wslDistro stays JSON null while every distribution still appears in wslDistros.
        if (distro.is_default && default_name.is_null())
            default_name = distro.name;
        list.push_back(OrderedObject()
                           .add("name", distro.name)
                           .add("isDefault", distro.is_default)
                           .add("running", distro.running)
                           .value());
    }
    auto reply = OrderedObject()
                     .add("wslDistro", std::move(default_name))
                     .add("wslDistros", std::move(list));
    co_return BodyOutput::raw(common::write_compact(reply.value()));
}

asio::awaitable<BodyResult> clipboard_read_text(CallContext& context) {
    auto text = co_await host::read_clipboard_text(context.shell());
    if (!text.ok())
        co_return std::move(text).error();
    // A failed read becomes the command's error. A successful read that has no text answers JSON
    // null, and otherwise the reply is the text as a JSON string.
    co_return *text ? BodyOutput(nlohmann::json(**text)) : BodyOutput(nlohmann::json(nullptr));
}

} // namespace

void register_host_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("host_folders", host_folders);
    dispatcher.register_task("host_open_folder", host_open_folder);
    dispatcher.register_task("host_info", host_info);
    dispatcher.register_task("clipboard_read_text", clipboard_read_text);
}

} // namespace velor::commands
