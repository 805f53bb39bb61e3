// The body of file_save_text: the save dialog of the calling window, then the write.
#include "commands/register.hpp"
#include "host/text_files.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

boost::asio::awaitable<BodyResult> file_save_text(CallContext& context) {
    auto saved = co_await host::save_text_file(context.shell(), context.runtime(), context.page(),
                                               context.text("name"), context.text("extension"),
                                               context.text("content"));
    if (!saved.ok())
        co_return std::move(saved).error();
    if (!*saved)
        co_return BodyOutput(nlohmann::json(nullptr));
    co_return BodyOutput(nlohmann::json(**saved));
}

} // namespace

void register_files_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("file_save_text", file_save_text);
}

} // namespace velor::commands
