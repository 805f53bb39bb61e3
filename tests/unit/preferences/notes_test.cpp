// notes_get and notes_set through the dispatcher: the file as it is, its damage, and the
// rules of a save with their limits.
#include "signed_in.hpp"

#include "common/utf8.hpp"
#include "notes.hpp"

namespace velor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture that builds note records and sends them through notes_set and notes_get.
class NotesCommands : public SignedInCommands {
protected:
    fs::path notes_file() const { return velor_folder() / "notes.json"; }

    static json tab(std::string id, std::string title = "Title", std::string text = "") {
        return {{"id", std::move(id)}, {"title", std::move(title)}, {"text", std::move(text)}};
    }
    // Builds count tabs with ids t0, t1, and so on, all distinct and valid, so only the count can
    // break a limit.
    static json tabs(std::size_t count) {
        json list = json::array();
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(tab("t" + std::to_string(i)));
        return list;
    }
    CallResult set(json notes) { return call("notes_set", {{"notes", std::move(notes)}}); }
    // The message of a refused notes_set.
    std::string refusal(json notes) {
        CallResult result = set(std::move(notes));
        EXPECT_EQ(result.kind, CallResult::Kind::failed) << result.text;
        if (result.kind != CallResult::Kind::failed)
            return {};
        json error = json::parse(result.text);
        EXPECT_EQ(error["code"], "invalid_input");
        EXPECT_EQ(error["detail"], nullptr);
        return error["message"];
    }
    // A successful save resolves to the JSON text null.
    void expect_saved(json notes) {
        CallResult result = set(notes);
        ASSERT_EQ(result.kind, CallResult::Kind::resolved) << result.text;
        EXPECT_EQ(result.text, "null");
    }
};

TEST_F(NotesCommands, NoFileGivesTheEmptyRecord) {
    EXPECT_EQ(value_text("notes_get"), R"({"tabs":[],"active":null})");
    // Reading without a file does not create one.
    EXPECT_FALSE(fs::exists(notes_file()));
}

// A non-ASCII title and a text with a line break and quotes must come back unchanged, and tabs
// comes before active in the reply.
TEST_F(NotesCommands, SavedRecordComesBackAndTheFileIsPretty) {
    json notes = {{"active", "b"}, {"tabs", {tab("a", "Äpfel", "line 1\n\"q\""), tab("b")}}};
    expect_saved(notes);
    EXPECT_EQ(value_text("notes_get"),
              R"({"tabs":[{"id":"a","title":"Äpfel","text":"line 1\n\"q\""},)"
              R"({"id":"b","title":"Title","text":""}],"active":"b"})");
    EXPECT_TRUE(
        read_text(notes_file()).starts_with("{\n  \"tabs\": [\n    {\n      \"id\": \"a\","));
    EXPECT_FALSE(fs::exists(notes_file().string() + ".tmp"));
}

// Each text is damaged in a different way: empty, only whitespace, null, a tab missing members, a
// duplicate key, and trailing text after the object.
TEST_F(NotesCommands, DamagedFileIsReported) {
    for (const char* text : {"", "   \n", "null", R"({"tabs":[{"id":"a"}]})",
                             R"({"tabs":[],"tabs":[]})", R"({"tabs":[]} x)"}) {
        write_text(notes_file(), text);
        json error = failure("notes_get");
        EXPECT_EQ(error["code"], "internal") << text;
        EXPECT_EQ(error["message"], "The notes file is damaged.");
        EXPECT_TRUE(error["detail"].is_string());
        EXPECT_EQ(error["hint"], nullptr);
    }
}

TEST_F(NotesCommands, FileIsReturnedAsItIsAndRewrittenWithoutExtras) {
    // Unknown members, both in a tab and at the top level, are ignored on read.
    write_text(notes_file(), R"({"tabs":[{"id":"x_y","title":"","text":"t","more":1}],"other":2})");
    EXPECT_EQ(value_text("notes_get"),
              R"({"tabs":[{"id":"x_y","title":"","text":"t"}],"active":null})");

    // A file with 60 tabs reads as it is, but saving that same record back is refused, so the tab
    // limit applies only to saves.
    json hand_made = {{"tabs", tabs(60)}};
    write_text(notes_file(), hand_made.dump());
    json read = value("notes_get");
    EXPECT_EQ(read["tabs"].size(), 60u);
    EXPECT_EQ(refusal(read), "At most 50 note tabs.");

    // An active id with no matching tab is still saved, and the unknown member is not written
    // back.
    write_text(notes_file(), R"({"tabs":[],"active":"a","other":2})");
    expect_saved(value("notes_get"));
    EXPECT_EQ(read_text(notes_file()).find("other"), std::string::npos);
}

TEST_F(NotesCommands, TabLimits) {
    const std::string tab_id = "A note tab id is not valid.";
    const std::string title = "Note tab names have 1 to 40 characters.";
    expect_saved({{"tabs", tabs(50)}});
    json too_many = tabs(51);
    // If each tab were checked first, this bad id would give the id message; getting the count
    // message shows the count is checked first.
    too_many[0]["id"] = "bad id"; // the count is checked before any tab
    EXPECT_EQ(refusal({{"tabs", too_many}}), "At most 50 note tabs.");

    // An id may have 64 characters, and "A" and "a" are different ids.
    expect_saved({{"tabs", {tab(std::string(64, 'a')), tab("A"), tab("a")}}});
    // The cases refused with the id message are 65 characters, an underscore, a dot, an empty id
    // and a non-ASCII letter.
    for (const std::string id : {std::string(65, 'a'), std::string("a_b"), std::string("a.b"),
                                 std::string(""), std::string("é")})
        EXPECT_EQ(refusal({{"tabs", {tab(id)}}}), tab_id) << id;
    // Two tabs with the same id are refused with the same message as an invalid id.
    EXPECT_EQ(refusal({{"tabs", {tab("a"), tab("a")}}}), tab_id);

    // ж is two bytes in UTF-8, so this title is 80 bytes but 40 characters; the limit counts
    // characters.
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "ж";
    // A title with a leading and a trailing space, 40 characters in all, is accepted.
    expect_saved({{"tabs", {tab("a", forty), tab("b", " " + std::string(38, 'x') + " ")}}});
    EXPECT_EQ(refusal({{"tabs", {tab("a", forty + "ж")}}}), title);
    // A title made only of spaces is refused with the length message.
    EXPECT_EQ(refusal({{"tabs", {tab("a", "   ")}}}), title);
}

TEST_F(NotesCommands, ActiveIsStoredUnchanged) {
    // active is stored without checking that a tab has that id; when it is left out it reads back
    // as null.
    expect_saved({{"tabs", {tab("a")}}, {"active", "nowhere"}});
    EXPECT_EQ(value("notes_get")["active"], "nowhere");
    expect_saved({{"tabs", json::array()}});
    EXPECT_EQ(value("notes_get")["active"], nullptr);
}

TEST_F(NotesCommands, SizeLimitCountsTheWrittenForm) {
    // Quotation marks and line breaks take two bytes each in the file.
    Notes probe{{{"a", "T", ""}}, std::nullopt};
    // The file size with one tab and empty text is the fixed overhead around the text.
    std::size_t overhead = write_notes_file_text(probe).size();
    std::size_t room = max_notes_file_bytes - overhead;
    // The text is room - 4 bytes of x plus a quote and a line break; in the file these two become
    // \" and \n, which is 4 bytes, so the file ends up exactly max_notes_file_bytes long.
    std::string text(room - 4, 'x');
    text += "\"\n";
    expect_saved({{"tabs", {tab("a", "T", text)}}});
    EXPECT_EQ(fs::file_size(notes_file()), max_notes_file_bytes);
    // One more x goes past the limit by one byte, and the refused save leaves the earlier file as
    // it was.
    EXPECT_EQ(refusal({{"tabs", {tab("a", "T", text + "x")}}}), "The notes are larger than 2 MB.");
    EXPECT_EQ(fs::file_size(notes_file()), max_notes_file_bytes);
}

TEST_F(NotesCommands, ArgumentRulesAndTheGate) {
    // A tab without its text member is rejected while the arguments are checked, and the reason
    // names the missing field.
    CallResult missing_member = set({{"tabs", {{{"id", "a"}, {"title", "T"}}}}});
    EXPECT_EQ(missing_member.kind, CallResult::Kind::rejected);
    EXPECT_NE(missing_member.text.find("missing field `text`"), std::string::npos);
    expect_saved(json::object()); // both keys may be left out

    // Once signed out, both commands fail with the sign-in message; the test then signs in again.
    sign_out();
    for (const auto& result : {call("notes_get"), set(json::object())}) {
        ASSERT_EQ(result.kind, CallResult::Kind::failed);
        EXPECT_EQ(json::parse(result.text)["message"], "Sign in to Velor first.");
    }
    sign_in();
}

TEST_F(NotesCommands, UnreadableFileIsAnIoError) {
    // A folder in place of the notes file makes both reading and saving fail with io.
    fs::create_directories(notes_file());
    json error = failure("notes_get");
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"], "A file could not be read or written.");
    json refused = failure("notes_set", {{"notes", json::object()}});
    EXPECT_EQ(refused["code"], "io");
}

} // namespace
} // namespace velor::test
