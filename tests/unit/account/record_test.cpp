/*
 * Checks the account record's JSON form and its file handling against one reference record built
 * by sample(). The serializer is pinned to an exact text. The parser is fed reordered, extended
 * and damaged inputs, and every refusal must come back as the same internal error whose detail
 * names the fault. The file tests run in a TempFolder and check four things: a missing file reads
 * as no account; writing creates private folders and a private file through the temporary sibling
 * account.json.tmp; a failed write keeps the earlier record; an unreadable path is an io error.
 * slurp and mode_of inspect what ends up on disk, while put plants leftovers.
 */
#include "account/record.hpp"

#include <sys/stat.h>

#include <fstream>

#include "account_fixture.hpp"

namespace velor::account {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Reference record used by every test here. The names carry non-ASCII letters, an apostrophe and a
// hyphen, so UTF-8 text must pass through serialization and parsing unchanged.
Stored sample() {
    Stored record;
    record.first_name = "Zoë";
    record.last_name = "O'Brien-Łukasz";
    record.user_name = "zoe_1";
    record.password_hash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA";
    record.recovery_hashes = {"h1", "h2"};
    record.last_step = 56822400;
    record.created = 1704067200;
    return record;
}

// Returns the whole file as raw bytes. A file that cannot be opened yields an empty string,
// because the stream iterator then starts at its end.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the text in binary mode and replaces any earlier contents.
void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Returns only the permission bits, so results compare directly with 0700 or 0600. A failed stat
// records a test failure and leaves the zeroed struct, which gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(AccountFile, IsWrittenInTheFixedFormWithoutTrailingLineBreak) {
    // The expected text pins the key order, two-space indentation, one array element per line and
    // the absence of a final newline.
    EXPECT_EQ(serialize_account_json(sample()),
              "{\n"
              "  \"firstName\": \"Zoë\",\n"
              "  \"lastName\": \"O'Brien-Łukasz\",\n"
              "  \"userName\": \"zoe_1\",\n"
              "  \"passwordHash\": \"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA\",\n"
              "  \"recoveryHashes\": [\n"
              "    \"h1\",\n"
              "    \"h2\"\n"
              "  ],\n"
              "  \"lastStep\": 56822400,\n"
              "  \"created\": 1704067200\n"
              "}");
    // With no recovery hashes the array is written as [] on the key's own line, not as an opened
    // and closed block.
    Stored empty = sample();
    empty.recovery_hashes.clear();
    EXPECT_NE(serialize_account_json(empty).find("\"recoveryHashes\": [],\n"), std::string::npos);
}

TEST(AccountFile, ReadsKeysInAnyOrderAndDropsUnknownOnes) {
    auto parsed = parse_account_json(R"( { "created": 1704067200, "lastStep": 56822400,
        "extra": {"nested": [1, -2.5, {"x": null}], "x": true},
        "recoveryHashes": ["h1", "h2"], "passwordHash": "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA",
        "userName": "zoe_1", "lastName": "O'Brien-Łukasz", "firstName": "Zo\u00eb" }
    )");
    ASSERT_TRUE(parsed.ok()) << parsed.error().serialize_compact();
    EXPECT_EQ(*parsed, sample());
    // Unknown keys are dropped on parse, so serializing the result does not bring them back.
    EXPECT_EQ(serialize_account_json(*parsed).find("extra"), std::string::npos);
}

TEST(AccountFile, RefusesDamagedText) {
    std::string good = serialize_account_json(sample());
    // Returns the good text with the first occurrence of the piece cut out. The piece must occur
    // in the text, since erase at npos throws.
    auto without = [&](std::string_view line) {
        std::string text = good;
        text.erase(text.find(line), line.size());
        return text;
    };
    // detail_part is a substring the error detail must contain, so each case checks that the
    // detail names its fault without pinning the full wording.
    struct Case {
        const char* name;
        std::string text;
        const char* detail_part;
    } cases[] = {
        {"empty file", "", "syntax error"},
        {"no created", without(",\n  \"created\": 1704067200"), "missing field `created`"},
        {"negative lastStep", R"({"firstName":"a","lastName":"b","userName":"abc",
          "passwordHash":"x","recoveryHashes":[],"lastStep":-1,"created":1})",
         "`lastStep`"},
        {"fractional lastStep", R"({"firstName":"a","lastName":"b","userName":"abc",
          "passwordHash":"x","recoveryHashes":[],"lastStep":1.5,"created":1})",
         "`lastStep`"},
        {"number as text", R"({"firstName":"a","lastName":"b","userName":"abc",
          "passwordHash":"x","recoveryHashes":[],"lastStep":"1","created":1})",
         "`lastStep`: invalid type"},
        {"text as number", R"({"firstName":1,"lastName":"b","userName":"abc",
          "passwordHash":"x","recoveryHashes":[],"lastStep":1,"created":1})",
         "invalid type for `firstName`"},
        {"hash not a text", R"({"firstName":"a","lastName":"b","userName":"abc",
          "passwordHash":"x","recoveryHashes":["h",2],"lastStep":1,"created":1})",
         "invalid type in `recoveryHashes`"},
        {"duplicate key", R"({"firstName":"a","firstName":"b","lastName":"b","userName":"abc",
          "passwordHash":"x","recoveryHashes":[],"lastStep":1,"created":1})",
         "duplicate field `firstName` at line 1"},
        {"trailing text", good + "\n{}", "trailing characters at line 13 column 1"},
        {"array instead of object", "[]", "expected an object"},
        {"over 64 bits", R"({"firstName":"a","lastName":"b","userName":"abc",
          "passwordHash":"x","recoveryHashes":[],"lastStep":18446744073709551616,"created":1})",
         "`lastStep`"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_account_json(c.text);
        ASSERT_FALSE(parsed.ok()) << c.name;
        // Every kind of damage maps to the same internal code and fixed message with no hint, so
        // only the detail tells the cases apart.
        EXPECT_EQ(parsed.error().code(), ErrorCode::internal) << c.name;
        EXPECT_EQ(parsed.error().message(), "The Velor account file is damaged.") << c.name;
        EXPECT_FALSE(parsed.error().hint().has_value()) << c.name;
        EXPECT_NE(parsed.error().detail().value_or("").find(c.detail_part), std::string::npos)
            << c.name << ": " << parsed.error().detail().value_or("");
    }
}

TEST(AccountFile, MissingFileIsNoAccountAndCreatesNothing) {
    TempFolder folder;
    auto path = folder.path() / "Velor" / "account.json";
    // A missing file is not an error: the result is ok and holds an empty optional.
    auto read = read_account_file(path);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->has_value());
    // Reading must not create the parent folder as a side effect.
    EXPECT_FALSE(fs::exists(folder.path() / "Velor"));
}

TEST(AccountFile, WriteCreatesPrivateFolderAndFileAndRoundTrips) {
    TempFolder folder;
    // Two folder levels are missing, so both the intermediate folder and the Velor folder are
    // checked for 0700.
    auto path = folder.path() / "roaming" / "Velor" / "account.json";
    ASSERT_TRUE(write_account_file(path, sample()).ok());
    EXPECT_EQ(mode_of(folder.path() / "roaming"), 0700u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // The temporary file used during the write must be gone once the write succeeds.
    EXPECT_FALSE(fs::exists(path.parent_path() / "account.json.tmp"));
    auto read = read_account_file(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->value(), sample());
    // The file on disk ends at the closing brace, which matches the serializer's lack of a
    // trailing newline.
    EXPECT_EQ(slurp(path).back(), '}');
}

TEST(AccountFile, ReplacesAnEarlierTemporaryFileAndKeepsItPrivate) {
    TempFolder folder;
    auto path = folder.path() / "account.json";
    put(folder.path() / "account.json.tmp", "left over");
    // The leftover is opened to everyone. The written file must still end up 0600, so its mode
    // does not come from the leftover.
    fs::permissions(folder.path() / "account.json.tmp", fs::perms::all);
    ASSERT_TRUE(write_account_file(path, sample()).ok());
    EXPECT_EQ(mode_of(path), 0600u);
    // The leftover text is fully replaced, so the file parses back to the sample.
    EXPECT_EQ(*parse_account_json(slurp(path)), sample());
    EXPECT_FALSE(fs::exists(folder.path() / "account.json.tmp"));
}

TEST(AccountFile, FailedWriteLeavesThePreviousRecord) {
    TempFolder folder;
    auto path = folder.path() / "account.json";
    ASSERT_TRUE(write_account_file(path, sample()).ok());
    // A folder where the temporary file belongs makes the write fail before the rename.
    fs::create_directory(folder.path() / "account.json.tmp");
    Stored changed = sample();
    // Changing last_step makes it visible whether the second write replaced the record.
    changed.last_step += 1;
    auto written = write_account_file(path, changed);
    ASSERT_FALSE(written.ok());
    // The failure surfaces as an io error with the generic file message.
    EXPECT_EQ(written.error().code(), ErrorCode::io);
    EXPECT_EQ(written.error().message(), "A file could not be read or written.");
    // The read still yields the first record, not the changed one.
    EXPECT_EQ(read_account_file(path)->value(), sample());
}

TEST(AccountFile, UnreadableFileIsAnIoError) {
    TempFolder folder;
    fs::create_directory(folder.path() / "account.json"); // read() fails with EISDIR
    auto read = read_account_file(folder.path() / "account.json");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), ErrorCode::io);
}

} // namespace
} // namespace velor::account
