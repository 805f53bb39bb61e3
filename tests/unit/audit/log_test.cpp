/*
 * Tests the append-only audit log kept in one folder as audit.jsonl plus numbered rotated files,
 * which the free functions around AuditLog create, append to, rotate, list and read back newest
 * first. Each test builds files by hand or through appends, then checks byte sizes, file contents
 * and the names audit_recent returns. Rotation moves every numbered file up by one and the oldest
 * goes once a sixth rotation happens, so tests check both the renamed files and what the reader
 * sees across them. Failing steps must refuse with an io error whose detail starts with the step's
 * name, and must leave the files unchanged.
 */
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "audit/log_files.hpp"
#include "audit/steps.hpp"
#include "audit_fixture.hpp"
#include "common/sha256.hpp"

namespace velor::audit {
namespace {

namespace fs = std::filesystem;

using test::entry_line;
using test::entry_lines;
using test::read_text;
using test::sample_entry;
using test::write_text;

// Every test gets a fresh temporary folder, and log_ is built on the same Velor/audit path that
// folder() returns, so the helpers and the log under test always look at the same files.
class AuditLogTest : public ::testing::Test {
protected:
    fs::path folder() const { return temp_.path() / "Velor" / "audit"; }
    fs::path current() const { return folder() / "audit.jsonl"; }
    // Uses rotated_audit_file rather than building the name here, so the tests follow whatever
    // numbering the code under test writes.
    fs::path rotated(int n) const { return rotated_audit_file(folder(), n); }
    void make_folder() const { fs::create_directories(folder()); }

    // Returns the names in the order audit_recent gives them, newest first, and records a test
    // failure instead of stopping when the read is refused.
    std::vector<std::string> recent_names(std::uint32_t limit) {
        auto entries = audit_recent(log_, limit);
        EXPECT_TRUE(entries.ok());
        std::vector<std::string> names;
        for (const auto& entry : *entries)
            names.push_back(entry.name);
        return names;
    }

    // A current file of exactly `size` bytes made of complete entry lines plus padding lines.
    void fill_current(std::uintmax_t size) {
        // The file opens with one complete entry, so it holds at least one readable line. Whole
        // 1024-byte pad lines are then added while they still fit, and one last line of spaces
        // takes up the remainder. For example, with a 200-byte first line and size 3000: two pads
        // bring the text to 2248 bytes, a third would reach 3272, so the last line is 751 spaces
        // plus a line feed, giving exactly 3000.
        std::string first = entry_line(sample_entry("first"));
        std::string text = first;
        std::string pad = std::string(1023, ' ') + "\n";
        while (text.size() + pad.size() <= size)
            text += pad;
        text += std::string(size - text.size() - 1, ' ') + "\n";
        ASSERT_EQ(text.size(), size);
        write_text(current(), text);
    }

    test::TempFolder temp_;
    // Declared after temp_, so temp_ is built first and its path exists when this initialiser
    // reads it.
    AuditLog log_{temp_.path() / "Velor" / "audit"};
};

// Reading a log that exists but is empty gives an empty list, and that list serialises as "[]".
TEST_F(AuditLogTest, WritabilityCheckCreatesFolderAndEmptyFile) {
    ASSERT_TRUE(ensure_audit_writable(log_).ok());
    EXPECT_TRUE(fs::is_regular_file(current()));
    EXPECT_EQ(fs::file_size(current()), 0u);
    EXPECT_TRUE(recent_names(10).empty());
    auto json = audit_recent(log_, 10);
    EXPECT_EQ(audit_entries_json(*json), "[]");
}

TEST_F(AuditLogTest, AppendWritesOneLinePerEntry) {
    ASSERT_TRUE(append_audit_entry(log_, sample_entry("a")).ok());
    ASSERT_TRUE(append_audit_entry(log_, sample_entry("b")).ok());
    // Each append adds exactly its own line in call order, while the reader returns the entries in
    // reverse order.
    EXPECT_EQ(read_text(current()), entry_line(sample_entry("a")) + entry_line(sample_entry("b")));
    EXPECT_EQ(recent_names(10), (std::vector<std::string>{"b", "a"}));
}

TEST_F(AuditLogTest, RotatesOnlyPastTheExactLimit) {
    make_folder();
    auto line = entry_line(sample_entry("new"));
    // The current file plus the new line is exactly 5 MiB: no rotation.
    fill_current(audit_file_limit - line.size());
    ASSERT_TRUE(append_audit_entry(log_, sample_entry("new")).ok());
    EXPECT_EQ(fs::file_size(current()), audit_file_limit);
    EXPECT_FALSE(path_exists(rotated(1)));

    // One byte more rotates first; the new line starts a fresh audit.jsonl.
    fill_current(audit_file_limit - line.size() + 1);
    ASSERT_TRUE(append_audit_entry(log_, sample_entry("new")).ok());
    // The rotated file keeps its old byte count exactly, which shows that rotation only renames
    // the file: the new line goes only into the fresh audit.jsonl.
    EXPECT_EQ(fs::file_size(rotated(1)), audit_file_limit - line.size() + 1);
    EXPECT_EQ(read_text(current()), line);
}

// A single line bigger than the limit still goes into an empty audit.jsonl, so rotation never
// turns an empty file into audit.1.jsonl.
TEST_F(AuditLogTest, EmptyCurrentFileNeverRotates) {
    make_folder();
    write_text(current(), "");
    auto huge = sample_entry(std::string(audit_file_limit + 10, 'n'));
    ASSERT_TRUE(append_audit_entry(log_, huge).ok());
    EXPECT_FALSE(path_exists(rotated(1)));
    EXPECT_GT(fs::file_size(current()), audit_file_limit);
}

TEST_F(AuditLogTest, SixRotationsDropTheOldestFile) {
    make_folder();
    // Generation g0 is rotated six times, g5 once, and g6 stays in audit.jsonl, so after the loop
    // audit.1 to audit.5 hold g5 down to g1.
    for (int generation = 0; generation <= 6; ++generation) {
        write_text(current(), entry_line(sample_entry("g" + std::to_string(generation))));
        if (generation < 6)
            ASSERT_FALSE(rotate_audit_log(folder()));
    }
    // g0 went with the sixth rotation; audit.5.jsonl holds g1.
    EXPECT_EQ(read_text(rotated(5)), entry_line(sample_entry("g1")));
    EXPECT_EQ(read_text(rotated(1)), entry_line(sample_entry("g5")));
    EXPECT_EQ(read_text(current()), entry_line(sample_entry("g6")));
    auto names = recent_names(100);
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(names.front(), "g6");
    EXPECT_EQ(names.back(), "g1");
}

// Each existing file moves up exactly one number and gaps are kept: audit.3 becomes audit.4, and
// no audit.3 exists afterwards because audit.2 was missing.
TEST_F(AuditLogTest, RotationSkipsMissingNumbers) {
    make_folder();
    write_text(current(), "cur\n");
    write_text(rotated(1), "one\n");
    write_text(rotated(3), "three\n");
    ASSERT_FALSE(rotate_audit_log(folder()));
    EXPECT_FALSE(path_exists(current()));
    EXPECT_EQ(read_text(rotated(1)), "cur\n");
    EXPECT_EQ(read_text(rotated(2)), "one\n");
    EXPECT_EQ(read_text(rotated(4)), "three\n");
    EXPECT_FALSE(path_exists(rotated(3)));
}

TEST_F(AuditLogTest, RecentEntriesAcrossRotatedFiles) {
    make_folder();
    write_text(current(), entry_lines(3, 100));
    write_text(rotated(1), entry_lines(10, 0));
    // The reader drains the current file newest first (e102 to e100), then continues with the
    // newest lines of audit.1.jsonl (e9, e8).
    EXPECT_EQ(recent_names(5), (std::vector<std::string>{"e102", "e101", "e100", "e9", "e8"}));
    EXPECT_TRUE(recent_names(0).empty());

    // Without audit.jsonl reading starts at audit.1.jsonl.
    fs::remove(current());
    EXPECT_EQ(recent_names(2), (std::vector<std::string>{"e9", "e8"}));
}

// 6000 entries exist and 10000 are asked for, but only the newest 5000 come back, from e5999 down
// to e1000 (6000 minus 5000).
TEST_F(AuditLogTest, RecentEntriesAreCappedAt5000) {
    make_folder();
    write_text(current(), entry_lines(3000, 3000));
    write_text(rotated(1), entry_lines(3000, 0));
    auto names = recent_names(10000);
    ASSERT_EQ(names.size(), 5000u);
    EXPECT_EQ(names.front(), "e5999");
    EXPECT_EQ(names.back(), "e1000");
}

TEST_F(AuditLogTest, DamagedPartialAndForeignLinesAreSkipped) {
    make_folder();
    auto a = entry_line(sample_entry("a"));
    auto b = entry_line(sample_entry("b"));
    auto c = entry_line(sample_entry("c"));
    // The writer never writes a stray byte, so it is put in by hand.
    auto bad_utf8 = entry_line(sample_entry("badname"));
    bad_utf8.replace(bad_utf8.find("badname"), 7, "bad\xff");
    // A damaged line, a blank line, a CRLF line and a last line still being written (no line
    // feed); an older file with a stray byte gives nothing, its whole lines neither.
    write_text(current(), a + "{\"time\":\n" + "\n" + b.substr(0, b.size() - 1) + "\r\n" + c +
                              c.substr(0, 40));
    write_text(rotated(1), entry_line(sample_entry("older")) + bad_utf8);
    // Only a, b and c survive: the CRLF line still reads as b, and the 40-byte tail with no line
    // feed is not yet an entry.
    EXPECT_EQ(recent_names(10), (std::vector<std::string>{"c", "b", "a"}));
}

// Files are listed oldest first, so the highest number comes first and audit.jsonl comes last. The
// identity is the SHA-256 hex of the first line including its line feed, and it is absent when the
// file has no complete first line, whether it is empty or has no line feed.
TEST_F(AuditLogTest, ListsFilesOldestFirstWithIdentities) {
    make_folder();
    write_text(current(), "");
    write_text(rotated(1), "first line\nsecond\n");
    write_text(rotated(3), "no line feed");
    auto files = list_audit_files(folder(), current());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, rotated(3));
    EXPECT_EQ(files[1].path, rotated(1));
    EXPECT_EQ(files[2].path, current());
    EXPECT_FALSE(files[0].identity);
    EXPECT_EQ(files[1].identity, common::sha256_hex("first line\n"));
    EXPECT_FALSE(files[2].identity);

    // The identity follows the file through a rotation.
    ASSERT_FALSE(rotate_audit_log(folder()));
    // The identity depends only on the file's content, so audit.1 keeps the same identity after it
    // becomes audit.2.
    EXPECT_EQ(audit_file_identity(rotated(2)), common::sha256_hex("first line\n"));

    // A first line longer than one read buffer.
    std::string long_line(20000, 'x');
    write_text(current(), long_line + "\nrest\n");
    EXPECT_EQ(audit_file_identity(current()), common::sha256_hex(long_line + "\n"));
}

// Each failing step refuses with the io error naming it, and nothing is written.
TEST_F(AuditLogTest, FailingStepsAreReportedWithTheirNames) {
    // rfind(step + ": ", 0) equal to 0 means the detail starts with the step's name, which is a
    // prefix test and not a search.
    auto expect_step = [](const Status& status, const std::string& step) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code(), ErrorCode::io);
        EXPECT_EQ(status.error().message(), "The audit log could not be written.");
        EXPECT_TRUE(status.error().hint().has_value());
        EXPECT_EQ(status.error().detail().value_or("").rfind(step + ": ", 0), 0u)
            << status.error().detail().value_or("");
    };
    {
        // The Velor folder is a file: the audit folder cannot be created.
        write_text(temp_.path() / "Velor", "not a folder");
        expect_step(ensure_audit_writable(log_), "create directory");
        expect_step(append_audit_entry(log_, sample_entry("x")), "create directory");
        fs::remove(temp_.path() / "Velor");
    }
    {
        // audit.jsonl is a folder: it cannot be opened for appending.
        fs::create_directories(current());
        expect_step(ensure_audit_writable(log_), "open");
        expect_step(append_audit_entry(log_, sample_entry("x")), "open");
        fs::remove(current());
    }
    {
        // audit.5.jsonl cannot be removed (a folder with content): the rotation fails and the
        // line is not appended.
        fill_current(audit_file_limit);
        // A full file makes any further line rotate first. A non-empty folder in the audit.5 slot
        // makes that rotation fail, and the unchanged size of audit.jsonl shows the line was not
        // written.
        fs::create_directories(rotated(5) / "keep");
        expect_step(append_audit_entry(log_, sample_entry("x")), "rotate");
        EXPECT_EQ(fs::file_size(current()), audit_file_limit);
        fs::remove_all(rotated(5));
        fs::remove(current());
    }
    {
        // A device that takes no bytes: the write fails.
        fs::create_symlink("/dev/full", current());
        expect_step(append_audit_entry(log_, sample_entry("x")), "write");
    }
}

// An empty folder path is refused with an internal error before any file step, which is why the
// code is not io here.
TEST_F(AuditLogTest, UnsetFolderRefusesEverything) {
    AuditLog unset{fs::path()};
    for (const auto& status :
         {ensure_audit_writable(unset), append_audit_entry(unset, sample_entry("x"))}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code(), ErrorCode::internal);
        EXPECT_EQ(status.error().message(), "The audit log is not set up.");
    }
    EXPECT_FALSE(audit_recent(unset, 1).ok());
}

// Four threads append 50 entries each, 200 in all. Every non-empty line must parse on its own, so
// no two appends mixed their bytes. Splitting can give an empty piece after the last line feed, so
// empty pieces are skipped.
TEST_F(AuditLogTest, ConcurrentAppendsNeverInterleave) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(append_audit_entry(
                                log_, sample_entry(std::to_string(t) + "-" + std::to_string(i)))
                                .ok());
        });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(recent_names(1000).size(), 200u);
    auto text = read_text(current());
    for (auto line : split_audit_lines(text))
        if (!line.empty())
            EXPECT_TRUE(read_audit_entry(line).ok());
}

// The pool overloads return awaitables. io.run() returns once the coroutine finishes, and the
// optionals stay empty if it never reached a step, so each result is checked for presence before
// ok().
TEST_F(AuditLogTest, AwaitableStepsRunOnThePool) {
    boost::asio::thread_pool pool(1);
    boost::asio::io_context io;
    std::optional<Status> checked, appended;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            checked = co_await ensure_audit_writable(log_, pool);
            appended = co_await append_audit_entry(log_, sample_entry("async"), pool);
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(checked && checked->ok());
    ASSERT_TRUE(appended && appended->ok());
    EXPECT_EQ(recent_names(1), (std::vector<std::string>{"async"}));
}

} // namespace
} // namespace velor::audit
