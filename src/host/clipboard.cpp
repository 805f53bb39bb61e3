/*
 * Turns the shell's clipboard reading into the paste result. normalize_clipboard_text cuts the
 * text at its first NUL and demotes invalid UTF-8 to not_convertible; clipboard_result then maps
 * each outcome kind to no text, an error or the text, refusing texts over max_clipboard_bytes.
 * read_clipboard_text awaits the shell and passes its reading through both.
 */
#include "host/clipboard.hpp"

#include "common/utf8.hpp"

namespace velor::host {

namespace {

AppError cannot_read(std::string_view detail) {
    return AppError::make(ErrorCode::internal, "Cannot read the clipboard.")
        .with_detail(std::string(detail));
}

} // namespace

ClipboardText normalize_clipboard_text(ClipboardText read) {
    if (read.kind != ClipboardText::Kind::text)
        return read;
    // A reading of "ab\0cd" keeps "ab", so the UTF-8 check below sees only the part kept.
    if (auto zero = read.text.find('\0'); zero != std::string::npos)
        read.text.resize(zero);
    if (!common::is_valid_utf8(read.text))
        return {ClipboardText::Kind::not_convertible, {}};
    return read;
}

Result<std::optional<std::string>> clipboard_result(ClipboardText read) {
    read = normalize_clipboard_text(std::move(read));
    switch (read.kind) {
    case ClipboardText::Kind::no_text:
        return std::optional<std::string>{};
    case ClipboardText::Kind::held:
        return cannot_read(
            "The native clipboard is not accessible due to being held by another party.");
    case ClipboardText::Kind::not_convertible:
        return cannot_read("The image or the text that was about the be transferred to/from the "
                           "clipboard could not be converted to the appropriate format.");
    case ClipboardText::Kind::text:
        break;
    }
    // Checked after normalization, so only the bytes before any NUL count against the 1 MiB cap.
    if (read.text.size() > max_clipboard_bytes)
        return AppError::make(ErrorCode::invalid_input,
                              "The clipboard text is too large to paste.");
    return std::optional<std::string>(std::move(read.text));
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_clipboard_text(Shell& shell) {
    co_return clipboard_result(co_await await_clipboard(shell));
}

} // namespace velor::host
