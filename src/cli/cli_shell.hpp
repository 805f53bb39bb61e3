// The shell of velor-cli: channel events and app events become JSON lines on standard output,
// dialog answers and the clipboard come from the command line, the opener is xdg-open.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "shell.hpp"

namespace velor::cli {

// Writes whole lines to a stream, one writer at a time, flushed at once so that a reader sees
// each event as it arrives.
class LineWriter {
public:
    explicit LineWriter(std::FILE* stream) : stream_(stream) {}
    void write(const std::string& line);

private:
    std::mutex mutex_;
    std::FILE* stream_;
};

struct CliAnswers {
    std::optional<std::filesystem::path> dialog_path; // every dialog chooses this path
    bool dialog_cancel = false;                       // every dialog is cancelled
    std::optional<std::string> clipboard;             // the clipboard's text; none: no text
};

class CliShell final : public Shell {
public:
    CliShell(LineWriter& out, CliAnswers answers) : out_(out), answers_(std::move(answers)) {}

    void emit_app_event(std::string_view name, std::string json_payload) override;
    std::optional<std::string> open_external(const std::string& target) override;
    void show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) override;
    void read_clipboard(std::function<void(ClipboardText)> done) override;

private:
    LineWriter& out_;
    CliAnswers answers_;
};

// The one page of a velor-cli run. Once closed, sends fail, so streams end.
class CliPage final : public Page {
public:
    explicit CliPage(LineWriter& out) : out_(out) {}
    bool send_channel(std::uint32_t channel, std::string json_text) override;
    void close();

private:
    LineWriter& out_;
    std::mutex mutex_;
    bool closed_ = false;
};

} // namespace velor::cli
