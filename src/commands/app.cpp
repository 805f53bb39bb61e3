// The bodies of the application frame's own commands.
#include <string>

#include "commands/register.hpp"
#include "common/app_identity.hpp"
#include "lib.hpp"
#include "platform/folders.hpp"

// The project page that app_open_repository opens; a build may set its own.
#ifndef VELOR_PROJECT_URL
#define VELOR_PROJECT_URL "https://velor.dev/"
#endif

namespace velor::commands {

namespace {

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {version, logDir}, compact and in that order.
BodyResult app_info(CallContext&) {
    auto log_folder = platform::log_folder();
    if (!log_folder.ok()) {
        const auto& error = log_folder.error();
        return from_runtime_error(error.detail().value_or(error.message()));
    }
    std::string out = "{\"version\":" + json_text(std::string(common::app_version)) +
                      ",\"logDir\":" + json_text(log_folder->string()) + "}";
    return BodyOutput::raw(std::move(out));
}

BodyResult app_open_repository(CallContext& context) {
    if (auto failure = context.shell().open_external(VELOR_PROJECT_URL))
        return AppError::make(ErrorCode::io, "The browser could not be opened.")
            .with_detail(std::move(*failure));
    return BodyOutput{};
}

} // namespace

void register_app_bodies(Dispatcher& dispatcher) {
    dispatcher.register_sync("app_info", app_info);
    dispatcher.register_sync("app_open_repository", app_open_repository);
}

} // namespace velor::commands
