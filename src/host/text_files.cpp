/*
 * Saves front-end text to a file the user picks. save_text_file refuses an unknown extension or
 * oversized content, then opens the shell's save dialog with a default name from
 * suggested_file_name and one filter from the matched TextFileType. It then writes to the chosen
 * path atomically, through write_chosen on the runtime's blocking pool. The text_file_types table
 * is the only source of accepted extensions and filter labels, and find_text_file_type returns
 * pointers into this static table.
 */
#include "host/text_files.hpp"

#include <array>

#include "common/files.hpp"
#include "common/utf8.hpp"

namespace velor::host {

namespace {

constexpr std::array<TextFileType, 4> text_file_types{{
    {"csv", "CSV"},
    {"log", "Log file"},
    {"yaml", "YAML"},
    {"txt", "Text"},
}};

bool name_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'.' || c == U'-' || c == U'_';
}

AppError write_failed(std::string detail) {
    return AppError::make(ErrorCode::io, "The file could not be written.")
        .with_detail(std::move(detail))
        .with_hint("Choose another folder.");
}

// The chosen path after the write, or why it failed.
Result<std::string> write_chosen(const std::filesystem::path& path, const std::string& content) {
    // Beside a file the user chose, "<name>.tmp" may be one of their own files.
    common::AtomicWriteOptions options;
    options.unique_temp = true;
    auto written = common::write_file_atomic(path, content, options);
    if (!written.ok()) {
        const auto& error = written.error();
        // The lower error's detail is kept, or its message when it has no detail, under the io
        // error's fixed text and hint.
        return write_failed(error.detail().value_or(error.message()));
    }
    // The result is the chosen path, converted to UTF-8 with invalid sequences replaced so it can
    // be handed to the front end.
    return common::decode_utf8_lossy(path.native());
}

} // namespace

const TextFileType* find_text_file_type(std::string_view extension) {
    for (const auto& type : text_file_types) {
        if (type.extension == extension)
            return &type;
    }
    return nullptr;
}

std::string suggested_file_name(std::string_view name, const TextFileType& type) {
    std::string cleaned;
    // Each Unicode scalar becomes exactly one ASCII byte, so "pod: é" becomes "pod---" before
    // trimming.
    for (char32_t c : common::to_scalars(name))
        cleaned += name_char(c) ? static_cast<char>(c) : '-';
    auto start = cleaned.find_first_not_of(".-");
    if (start == std::string::npos) {
        cleaned.clear();
    } else {
        // Example: "..my-log.-" keeps index 2 through 7, giving "my-log".
        cleaned = cleaned.substr(start, cleaned.find_last_not_of(".-") - start + 1);
    }
    if (cleaned.size() > 120) // every character is ASCII by now
        cleaned.resize(120);
    if (cleaned.empty())
        cleaned = "velor";
    return cleaned + "." + std::string(type.extension);
}

boost::asio::awaitable<Result<std::optional<std::string>>>
save_text_file(Shell& shell, runtime::Runtime& runtime, std::shared_ptr<Page> window,
               std::string name, std::string extension, std::string content) {
    const TextFileType* type = find_text_file_type(extension);
    if (!type)
        co_return AppError::make(ErrorCode::invalid_input, "This file type cannot be saved.")
            .with_detail(extension);
    if (content.size() > max_saved_text_bytes)
        co_return AppError::make(ErrorCode::invalid_input, "The text is too large to save.")
            .with_hint("Narrow it down (filters, since / tail) and try again.");

    DialogRequest request;
    request.kind = DialogKind::save_file;
    request.title = "Save";
    request.default_name = suggested_file_name(name, *type);
    request.filters = {FileFilter{std::string(type->label), {std::string(type->extension)}}};
    request.parent = std::move(window);
    DialogAnswer answer = co_await await_dialog(shell, std::move(request));
    switch (answer.kind) {
    case DialogAnswer::Kind::cancelled:
        co_return std::optional<std::string>{};
    case DialogAnswer::Kind::not_a_path:
        co_return from_dialog_path_error(std::move(answer.text));
    case DialogAnswer::Kind::failed:
        co_return from_runtime_error(std::move(answer.text));
    case DialogAnswer::Kind::chosen:
        break;
    }
    // The lambda borrows answer and content by reference; both live in this coroutine's frame,
    // which stays suspended until run_blocking resumes it.
    auto written = co_await runtime::run_blocking(
        runtime.blocking_pool(), [&] { return write_chosen(answer.path, content); });
    if (!written.ok())
        co_return std::move(written).error();
    co_return std::optional<std::string>(std::move(written).value());
}

} // namespace velor::host
