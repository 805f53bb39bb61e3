/*
 * Implements the command-line shell. Events go out as single JSON lines through a shared
 * LineWriter, and dialog and clipboard requests are answered at once from the fixed CliAnswers.
 */
#include "cli/cli_shell.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace velor::cli {

namespace {

// How long the opener may take to report a failure before it counts as started.
constexpr std::chrono::seconds opener_wait{5};

} // namespace

void LineWriter::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    // The text, its newline and the flush all happen under one lock, so lines from several threads
    // never interleave.
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

void CliShell::emit_app_event(std::string_view name, std::string json_payload) {
    // The name is quoted and escaped through nlohmann::json, but the payload is spliced in as
    // given, so it must already be valid JSON.
    out_.write("{\"appEvent\":" + nlohmann::json(std::string(name)).dump() +
               ",\"payload\":" + json_payload + "}");
}

std::optional<std::string> CliShell::open_external(const std::string& target) {
    return open_with_xdg_open(target, opener_wait);
}

void CliShell::show_dialog(DialogRequest, std::function<void(DialogAnswer)> done) {
    DialogAnswer answer;
    // Cancel wins when both are set. The command-line parser refuses that combination.
    if (answers_.dialog_cancel) {
        answer.kind = DialogAnswer::Kind::cancelled;
    } else if (answers_.dialog_path) {
        answer.kind = DialogAnswer::Kind::chosen;
        answer.path = *answers_.dialog_path;
    } else {
        answer.kind = DialogAnswer::Kind::failed;
        answer.text = "velor-cli shows no dialogs; pass --dialog-path or --dialog-cancel";
    }
    done(std::move(answer));
}

void CliShell::read_clipboard(std::function<void(ClipboardText)> done) {
    // Without a clipboard option, the default-built ClipboardText is passed on unchanged.
    ClipboardText read;
    if (answers_.clipboard) {
        read.kind = ClipboardText::Kind::text;
        read.text = *answers_.clipboard;
    }
    done(std::move(read));
}

bool CliPage::send_channel(std::uint32_t channel, std::string json_text) {
    std::lock_guard lock(mutex_);
    // Checked under the page's lock, so once close() returns, no further channel line is written.
    if (closed_)
        return false;
    out_.write("{\"channel\":" + std::to_string(channel) + ",\"event\":" + json_text + "}");
    return true;
}

void CliPage::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

} // namespace velor::cli
