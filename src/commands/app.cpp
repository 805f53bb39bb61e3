// The bodies of the application frame's own commands.
#include <string>

#include "commands/register.hpp"
#include "common/app_identity.hpp"
#include "lib.hpp"
#include "platform/folders.hpp"
#include "updates.hpp"

// The project page that app_open_repository opens; a build may set its own.
#ifndef VELOR_PROJECT_URL
#define VELOR_PROJECT_URL "https://velor.dev/"
#endif

namespace velor::commands {

namespace {

// Writes the text as a compact JSON string (indent -1) without escaping non-ASCII characters; with
// the replace handler, invalid UTF-8 becomes the replacement character instead of making dump
// throw.
std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {version, logDir}, compact and in that order.
BodyResult app_info(CallContext&) {
    // When the log folder cannot be found, the error's detail is reported if it has one, and its
    // message otherwise.
    auto log_folder = platform::log_folder();
    if (!log_folder.ok()) {
        const auto& error = log_folder.error();
        return from_runtime_error(error.detail().value_or(error.message()));
    }
    // Built by hand so that the key order stays version, then logDir, with no spaces.
    std::string out = "{\"version\":" + json_text(std::string(common::app_version)) +
                      ",\"logDir\":" + json_text(log_folder->string()) + "}";
    return BodyOutput::raw(std::move(out));
}

BodyResult app_open_repository(CallContext& context) {
    // open_external gives back a failure text only when it fails; that text becomes the detail of
    // an io error.
    if (auto failure = context.shell().open_external(VELOR_PROJECT_URL))
        return AppError::make(ErrorCode::io, "The browser could not be opened.")
            .with_detail(std::move(*failure));
    return BodyOutput{};
}

boost::asio::awaitable<BodyResult> update_check(CallContext&) {
    auto config = updates::default_updater_config();
    // The release found is turned into a status against the configured current version and
    // answered as compact JSON.
    auto release = co_await updates::check_for_update(config);
    if (!release.ok())
        co_return std::move(release).error();
    co_return BodyOutput::raw(updates::update_status(*release, config.current_version).dump());
}

AppError restart_failed(std::string detail) {
    return AppError::make(ErrorCode::internal, "The update was installed, but Velor could not "
                                               "restart.")
        .with_detail(std::move(detail))
        .with_hint("Restart Velor to use the new version.");
}

boost::asio::awaitable<BodyResult> update_install(CallContext& context) {
    auto config = updates::default_updater_config();
    const Channel& progress = context.channel("onProgress");
    // Each progress event is sent as JSON text on the onProgress channel; the reference to the
    // channel is valid because fetch_verified_update is awaited within this frame.
    auto send = [&progress](const nlohmann::ordered_json& event) { progress.send_text(event.dump()); };
    auto update = co_await updates::fetch_verified_update(config, send);
    if (!update.ok())
        co_return std::move(update).error();
    auto target = updates::running_install_target();
    // The install target is looked up only after the update is fetched and verified; when it is
    // missing, an empty detail is used.
    if (!target.ok())
        co_return updates::update_failed_error(target.error().detail().value_or(""),
                                               config.feed_url);
    // The install runs on the blocking pool; capturing by reference works because the coroutine
    // waits here until the job ends.
    auto installed = co_await context.blocking([&] {
        return updates::install_update(update->archive, target->program_dir,
                                       target->program_name);
    });
    if (!installed.ok()) {
        const auto& error = installed.error();
        co_return updates::update_failed_error(
            error.detail().value_or(std::string(error.message())), config.feed_url);
    }
    // A restart is tried only after a successful install, so its failure reports an installed
    // update together with a hint to restart by hand.
    if (auto failure = context.shell().restart_program())
        co_return restart_failed(std::move(*failure));
    co_return BodyOutput{};
}

} // namespace

// The two quick commands run synchronously; the update check and the install are tasks because
// they await network and pool work.
void register_app_bodies(Dispatcher& dispatcher) {
    dispatcher.register_sync("app_info", app_info);
    dispatcher.register_sync("app_open_repository", app_open_repository);
    dispatcher.register_task("update_check", update_check);
    dispatcher.register_task("update_install", update_install);
}

} // namespace velor::commands
