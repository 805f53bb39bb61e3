// The host commands through the dispatcher: the program's folders, showing one, the WSL
// information, the clipboard and saving a text file through the save dialog.
#include "signed_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/text_files.hpp"

namespace velor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture for the host commands, with two helpers over the signed-in dispatcher fixture that the
// tests below use to find the log folder and the shell double.
class HostCommands : public SignedInCommands {
protected:
    // The log folder sits under the harness's local folder, not under velor_folder(), so
    // FoldersAreNamedWithoutBeingCreated can check that host_folders only names it and does not
    // create it.
    fs::path log_folder() const { return harness_->folders().local / "io.velor.desktop" / "logs"; }
    // The scripted shell records each folder it opens and each dialog it shows, and it hands back
    // whatever clipboard content and dialog answers a test sets.
    TestShell& shell() { return harness_->shell(); }
};

TEST_F(HostCommands, FoldersAreNamedWithoutBeingCreated) {
    json folders = value("host_folders");
    // A position of 0 means the serialized reply starts with the data member, so this checks the
    // order of keys in the text and not only the values.
    EXPECT_EQ(value_text("host_folders").find(R"({"data":)"), 0u);
    EXPECT_EQ(folders["data"], velor_folder().string());
    EXPECT_EQ(folders["kubeconfigs"], (velor_folder() / "kubeconfigs").string());
    EXPECT_EQ(folders["logs"], log_folder().string());
    // Asking for the folder names must not create anything on disk.
    EXPECT_FALSE(fs::exists(log_folder()));
}

TEST_F(HostCommands, OpeningAFolderCreatesItAndShowsIt) {
    // Removing the whole Velor folder first shows that host_open_folder creates missing parents as
    // well as the folder itself.
    fs::remove_all(velor_folder());
    EXPECT_EQ(value_text("host_open_folder", {{"folderId", "kubeconfigs"}}), "null");
    EXPECT_TRUE(fs::is_directory(velor_folder() / "kubeconfigs"));
    EXPECT_EQ(value_text("host_open_folder", {{"folderId", "logs"}}), "null");
    EXPECT_TRUE(fs::is_directory(log_folder()));
    // The shell keeps the opened paths in call order, so kubeconfigs comes before logs.
    EXPECT_EQ(shell().opened(), (std::vector<std::string>{(velor_folder() / "kubeconfigs").string(),
                                                          log_folder().string()}));
}

// The Velor folder is the user's alone, whichever command makes it first; notes are too.
TEST_F(HostCommands, TheVelorFolderIsPrivateWhoeverMakesItFirst) {
    // Masking with perms::all keeps only the nine read, write and execute bits, so set-id or
    // sticky bits cannot spoil the comparison.
    auto mode = [](const fs::path& path) {
        return fs::status(path).permissions() & fs::perms::all;
    };
    // Each of the three blocks removes the folder first, so a different command creates it each
    // time: host_open_folder, then preferences_reset, then notes_set.
    fs::remove_all(velor_folder());
    EXPECT_EQ(value_text("host_open_folder", {{"folderId", "data"}}), "null");
    // owner_all means rwx for the owner and nothing for group or others.
    EXPECT_EQ(mode(velor_folder()), fs::perms::owner_all);

    fs::remove_all(velor_folder());
    value("preferences_reset");
    EXPECT_EQ(mode(velor_folder()), fs::perms::owner_all);

    fs::remove_all(velor_folder());
    value("notes_set",
          {{"notes", {{"active", "a"}, {"tabs", {{{"id", "a"}, {"title", "A"}, {"text", "x"}}}}}}});
    EXPECT_EQ(mode(velor_folder()), fs::perms::owner_all);
    // The notes file itself is read and write for the owner only.
    EXPECT_EQ(mode(velor_folder() / "notes.json"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostCommands, FolderErrors) {
    // The opener's failure text is passed through unchanged as the error detail, and no hint is
    // given.
    shell().fail_opener("xdg-open exited with status 4");
    json error = failure("host_open_folder", {{"folderId", "data"}});
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"], "The folder could not be opened.");
    EXPECT_EQ(error["detail"], "xdg-open exited with status 4");
    EXPECT_EQ(error["hint"], nullptr);

    // A plain file where the logs folder should be makes the folder creation fail, so the generic
    // file message comes back before the opener is ever reached.
    write_text(log_folder(), "a file in the folder's place");
    EXPECT_EQ(failure("host_open_folder", {{"folderId", "logs"}})["message"],
              "A file could not be read or written.");
    // Folder ids are case-sensitive, and an unknown id is rejected while the arguments are
    // checked, which is a different outcome from a failed command.
    EXPECT_EQ(call("host_open_folder", {{"folderId", "Logs"}}).kind, CallResult::Kind::rejected);
}

TEST_F(HostCommands, NoWslOnThisSystem) {
    // The harness has no WSL, so the reply has a null distro and an empty list; comparing the
    // exact text also fixes the order of the keys.
    EXPECT_EQ(value_text("host_info"), R"({"wslDistro":null,"wslDistros":[]})");
}

// One clipboard scenario. When text is set the call must resolve with exactly that JSON text;
// otherwise code is the expected error code, and detail is checked only when it is set.
struct ClipboardCase {
    const char* name;
    ClipboardText content;
    std::optional<std::string> text; // the reply when it resolves
    std::optional<std::string> code; // else the error
    std::optional<std::string> detail;
};

class ClipboardRead : public HostCommands, public ::testing::WithParamInterface<ClipboardCase> {};

TEST_P(ClipboardRead, RepliesAsExpected) {
    const auto& c = GetParam();
    shell().set_clipboard(c.content);
    CallResult result = call("clipboard_read_text");
    if (c.text) {
        // Streaming result.text makes an unexpected error reply show up in the failure output.
        ASSERT_EQ(result.kind, CallResult::Kind::resolved) << result.text;
        EXPECT_EQ(result.text, *c.text);
        return;
    }
    ASSERT_EQ(result.kind, CallResult::Kind::failed) << result.text;
    json error = json::parse(result.text);
    EXPECT_EQ(error["code"], *c.code);
    if (c.detail) {
        EXPECT_EQ(error["detail"], *c.detail);
    }
}

// 1024 * 1024 = 1,048,576 bytes: a text of exactly this size is returned, and one more byte is
// refused with invalid_input.
const std::string mebibyte(1024 * 1024, 'x');
const std::string held_detail =
    "The native clipboard is not accessible due to being held by another party.";
const std::string convert_detail =
    "The image or the text that was about the be transferred to/from the clipboard could not "
    "be converted to the appropriate format.";

// In CutAtZero the five bytes a, b, NUL, c, d come back as "ab", so the text ends at the first
// zero byte. Bytes that are not valid UTF-8 give the same internal error and detail as content
// that cannot be converted. A clipboard with no text resolves to null and does not fail.
const ClipboardCase clipboard_cases[] = {
    {"Text", {ClipboardText::Kind::text, "hello"}, "\"hello\"", {}, {}},
    {"EmptyText", {ClipboardText::Kind::text, ""}, "\"\"", {}, {}},
    {"NoText", {ClipboardText::Kind::no_text, ""}, "null", {}, {}},
    {"CutAtZero", {ClipboardText::Kind::text, std::string("ab\0cd", 5)}, "\"ab\"", {}, {}},
    {"ExactlyOneMebibyte", {ClipboardText::Kind::text, mebibyte}, "\"" + mebibyte + "\"", {}, {}},
    {"TooLarge", {ClipboardText::Kind::text, mebibyte + "x"}, {}, "invalid_input", {}},
    {"Held", {ClipboardText::Kind::held, ""}, {}, "internal", held_detail},
    {"NotConvertible", {ClipboardText::Kind::not_convertible, ""}, {}, "internal", convert_detail},
    {"NotUtf8", {ClipboardText::Kind::text, "a\xff"}, {}, "internal", convert_detail},
};

// The case name becomes the suffix of each test's name, so names must be unique and usable as
// test-name characters.
INSTANTIATE_TEST_SUITE_P(Cases, ClipboardRead, ::testing::ValuesIn(clipboard_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class SaveTextFile : public HostCommands {
protected:
    // A rejected call fails the expectation and becomes JSON null, so callers can still index the
    // result. A resolved save gives the path or null, and a failed one gives the error object.
    json save(std::string name, std::string extension, std::string content) {
        CallResult result = call("file_save_text", {{"name", std::move(name)},
                                                    {"extension", std::move(extension)},
                                                    {"content", std::move(content)}});
        EXPECT_NE(result.kind, CallResult::Kind::rejected) << result.text;
        return json::parse(result.kind == CallResult::Kind::rejected ? "null" : result.text);
    }
    // Scripts a dialog answer that picks the given path; the third member, the unusable answer
    // text, stays empty.
    static DialogAnswer choose(fs::path path) {
        return {DialogAnswer::Kind::chosen, std::move(path), {}};
    }
    // The out folder is not created by the fixture; CancelWritesNothing relies on its absence.
    fs::path target() const { return harness_->root() / "out" / "pods.csv"; }
};

// "<name>.tmp" beside the chosen file is the user's own: it is neither used nor removed.
TEST_F(SaveTextFile, AFileNamedLikeATemporaryOneBesideTheChoiceIsLeftAlone) {
    fs::create_directories(target().parent_path());
    // A file named like the writer's temporary file already exists beside the target before the
    // save.
    write_text(target().string() + ".tmp", "the user's own notes");
    shell().script_dialog(choose(target()));
    EXPECT_EQ(save("pods", "csv", "a,b\n"), target().string());
    EXPECT_EQ(read_text(target()), "a,b\n");
    EXPECT_EQ(read_text(target().string() + ".tmp"), "the user's own notes");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target().parent_path()))
        ++entries;
    // Exactly two entries, the target and the user's .tmp file, so the save leaves no other file
    // behind.
    EXPECT_EQ(entries, 2u);
}

TEST_F(SaveTextFile, WritesTheChoiceAndReturnsItsPath) {
    fs::create_directories(target().parent_path());
    // The old content is longer than the new one, so the read-back proves the file is replaced
    // whole and not overwritten in place.
    write_text(target(), "old content that is longer");
    shell().script_dialog(choose(target()));
    // The \r\n and \n are stored byte for byte. The name "pods (prod)" is offered in the dialog as
    // "pods--prod.csv".
    EXPECT_EQ(save("pods (prod)", "csv", "a,b\r\n1,2\n"), target().string());
    EXPECT_EQ(read_text(target()), "a,b\r\n1,2\n");
    // No .tmp file is left beside the target after a save that succeeds.
    EXPECT_FALSE(fs::exists(target().string() + ".tmp"));

    auto dialogs = shell().dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::save_file);
    EXPECT_EQ(dialogs[0].kind, DialogKind::save_file);
    EXPECT_EQ(dialogs[0].title, "Save");
    EXPECT_EQ(dialogs[0].default_name, "pods--prod.csv");
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    EXPECT_EQ(dialogs[0].filters[0].name, "CSV");
    EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"csv"});
    // No start folder is given, and the dialog's parent is the harness page.
    EXPECT_FALSE(dialogs[0].start_folder);
    EXPECT_EQ(dialogs[0].parent, harness_->page_ptr());
}

TEST_F(SaveTextFile, CancelWritesNothing) {
    // A cancelled dialog resolves to null and creates nothing, not even the parent folder.
    shell().script_dialog({DialogAnswer::Kind::cancelled, {}, {}});
    EXPECT_EQ(save("x", "log", "text"), nullptr);
    EXPECT_FALSE(fs::exists(target().parent_path()));
}

TEST_F(SaveTextFile, RefusedBeforeTheDialog) {
    // Uppercase, a leading dot, yml and an empty extension are each refused, and the detail
    // repeats the extension as given.
    for (const std::string extension : {"CSV", ".csv", "yml", ""}) {
        json error = save("x", extension, "text");
        EXPECT_EQ(error["code"], "invalid_input");
        EXPECT_EQ(error["message"], "This file type cannot be saved.");
        EXPECT_EQ(error["detail"], extension);
    }
    // Every refusal happens before any dialog is shown.
    EXPECT_TRUE(shell().dialogs().empty());
}

TEST_F(SaveTextFile, DialogAndWriteFailures) {
    // An answer that is not a local path, and a dialog that fails, both give the internal error.
    shell().script_dialog({DialogAnswer::Kind::not_a_path, {}, "https://example.com/x"});
    EXPECT_EQ(save("x", "txt", "t")["code"], "internal");
    shell().script_dialog({DialogAnswer::Kind::failed, {}, "no display"});
    EXPECT_EQ(save("x", "txt", "t")["message"], std::string(internal_message));

    // A file named blocker stands where the chosen file's folder should be, so the write fails
    // with io and a hint to pick another folder.
    write_text(harness_->root() / "blocker", "a file in the folder's place");
    shell().script_dialog(choose(harness_->root() / "blocker" / "x.yaml"));
    json error = save("x", "yaml", "t");
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"], "The file could not be written.");
    EXPECT_EQ(error["hint"], "Choose another folder.");
    EXPECT_TRUE(error["detail"].is_string());
}

TEST(SuggestedFileName, CleansTheName) {
    const host::TextFileType& csv = *host::find_text_file_type("csv");
    const host::TextFileType& yaml = *host::find_text_file_type("yaml");
    EXPECT_EQ(host::suggested_file_name("pods (prod)", csv), "pods--prod.csv");
    // A name made only of dots and dashes falls back to the stem velor, as an empty name does.
    EXPECT_EQ(host::suggested_file_name("..--.-", csv), "velor.csv");
    EXPECT_EQ(host::suggested_file_name("", yaml), "velor.yaml");
    // Per this case, the non-ASCII letters, the slash and the space are dropped, leaving only x.
    EXPECT_EQ(host::suggested_file_name("é/ü x", csv), "x.csv");
    // A 200-character name is cut to a 120-character stem before the extension is added.
    EXPECT_EQ(host::suggested_file_name(std::string(200, 'a'), csv),
              std::string(120, 'a') + ".csv");
    // Underscores and an inner dot are kept, and the extension is appended after the existing dot.
    EXPECT_EQ(host::suggested_file_name("_a.b_", csv), "_a.b_.csv");
    EXPECT_EQ(host::find_text_file_type("log")->label, "Log file");
    EXPECT_EQ(host::find_text_file_type("txt")->label, "Text");
    // yml is not a known type, so the lookup gives nullptr; that is why file_save_text refused it
    // above.
    EXPECT_EQ(host::find_text_file_type("yml"), nullptr);
}

// The 64 MiB limit, straight through the function (a payload that large is not needed to
// show it).
TEST_F(SaveTextFile, SizeLimitIsCheckedBeforeTheDialog) {
    // Runs save_text_file directly on the runtime's executor; use_future lets get() block until
    // the coroutine ends, so out is filled before it is moved out.
    auto run = [&](std::string content) {
        std::optional<Result<std::optional<std::string>>> out;
        auto save = [&]() -> boost::asio::awaitable<void> {
            out = co_await host::save_text_file(shell(), harness_->runtime(), harness_->page_ptr(),
                                                "big", "txt", std::move(content));
        };
        boost::asio::co_spawn(harness_->runtime().executor(), save(), boost::asio::use_future)
            .get();
        return std::move(*out);
    };
    // One byte over max_saved_text_bytes is refused with a hint, and no dialog is shown.
    auto refused = run(std::string(host::max_saved_text_bytes + 1, 'x'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "The text is too large to save.");
    EXPECT_EQ(refused.error().hint(), "Narrow it down (filters, since / tail) and try again.");
    EXPECT_TRUE(shell().dialogs().empty());

    fs::create_directories(target().parent_path());
    shell().script_dialog(choose(target()));
    // Exactly max_saved_text_bytes is accepted, and the written file has that size.
    auto saved = run(std::string(host::max_saved_text_bytes, 'x'));
    ASSERT_TRUE(saved.ok()) << saved.error().serialize_compact();
    EXPECT_EQ(fs::file_size(target()), host::max_saved_text_bytes);
}

} // namespace
} // namespace velor::test
