/*
 * Tests the file helpers: write_file_atomic, which replaces a file through a temporary file and a
 * rename; read_file with its size cap; and move_aside_damaged. The AtomicWrite fixture fixes the
 * umask at 022 and gives each test a scratch folder, so expected modes such as 0644 and 0600 do
 * not depend on the environment. FileSystemCalls lets a test substitute its own write, fsync or
 * rename to force short writes and failures. Each failing step must leave the old file in place
 * and no temporary file behind.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "unit/common/scratch_dir.hpp"

namespace velor::common {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so embedded zero bytes survive the comparison.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Binary mode writes the bytes exactly; the resulting mode comes from the umask set by the
// fixture.
void put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    return st.st_mode & 07777;
}

class AtomicWrite : public ::testing::Test {
protected:
    // With umask 022 a plain new file is 0644, which makes the default-mode assertions stable;
    // TearDown restores the previous mask.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }

    test::ScratchDir dir_;
    // dir_ is declared before target_, so it is already constructed when target_ is built from it.
    fs::path target_ = dir_ / "preferences.json";
    mode_t old_umask_ = 0;
};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryFile) {
    put(target_, "old");
    ASSERT_TRUE(write_file_atomic(target_, "{\n  \"new\": true\n}").ok());
    EXPECT_EQ(slurp(target_), "{\n  \"new\": true\n}");
    // The default temporary name is the target plus .tmp, and it must be gone after the rename.
    EXPECT_FALSE(fs::exists(dir_ / "preferences.json.tmp"));
    EXPECT_EQ(mode_of(target_), 0644);
    EXPECT_EQ(temp_path_for(target_), dir_ / "preferences.json.tmp");
}

TEST_F(AtomicWrite, OwnerOnlyFilesAndTheFoldersCreatedForThem) {
    fs::path target = dir_ / "kubeconfigs" / "nested" / "a.yaml";
    AtomicWriteOptions options;
    options.access = FileAccess::owner_only;
    ASSERT_TRUE(write_file_atomic(target, "secret", options).ok());
    EXPECT_EQ(slurp(target), "secret");
    // Each missing parent folder is created with mode 0700.
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(mode_of(dir_ / "kubeconfigs"), 0700);
    EXPECT_EQ(mode_of(dir_ / "kubeconfigs" / "nested"), 0700);
    // A folder that existed already keeps its mode.
    EXPECT_EQ(mode_of(dir_.path()), 0700); // mkdtemp's own mode
    // Widening a folder that the first write created shows that a later write leaves existing
    // folders' modes alone.
    fs::permissions(dir_ / "kubeconfigs", fs::perms(0755));
    ASSERT_TRUE(write_file_atomic(dir_ / "kubeconfigs" / "b.yaml", "x", options).ok());
    EXPECT_EQ(mode_of(dir_ / "kubeconfigs"), 0755);
}

// The folders a write creates are the program's own (the Velor folder first of all): 0700,
// whatever the file itself.
TEST_F(AtomicWrite, FoldersItCreatesAreTheUsersAlone) {
    fs::path target = dir_ / "a" / "b" / "preferences.json";
    ASSERT_TRUE(write_file_atomic(target, "{}").ok());
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_EQ(mode_of(dir_ / "a"), 0700);
    EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700);
    // Default access still gives the file 0644, even though its new folders are 0700.
    EXPECT_EQ(mode_of(target), 0644);
}

// Beside a file the user chose, "<name>.tmp" may be theirs: a fresh name is used instead, and
// an owner-only file replaces one of wider mode.
TEST_F(AtomicWrite, AUniqueTemporaryFileLeavesTheNeighboursAlone) {
    // A user file that happens to carry the default temporary name must survive untouched.
    put(dir_ / "export.yaml.tmp", "the user's own file");
    put(dir_ / "export.yaml", "old");
    ::chmod((dir_ / "export.yaml").c_str(), 0644);
    AtomicWriteOptions options;
    options.access = FileAccess::owner_only;
    options.unique_temp = true;
    ASSERT_TRUE(write_file_atomic(dir_ / "export.yaml", "new", options).ok());
    EXPECT_EQ(slurp(dir_ / "export.yaml"), "new");
    // The replaced file was 0644; owner_only access gives the new file 0600 instead of keeping the
    // old mode.
    EXPECT_EQ(mode_of(dir_ / "export.yaml"), 0600);
    EXPECT_EQ(slurp(dir_ / "export.yaml.tmp"), "the user's own file");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path()))
        ++entries;
    // Only the target and the user's .tmp file remain, so the unique temporary file did not
    // outlive the rename.
    EXPECT_EQ(entries, 2u) << "the temporary file is gone";
}

TEST_F(AtomicWrite, LeftoverTemporaryFileDoesNotWidenACredentialFile) {
    // The stale temporary file is 0666; its mode must not carry over to the credential file.
    put(dir_ / "account.json.tmp", "stale");
    ::chmod((dir_ / "account.json.tmp").c_str(), 0666);
    AtomicWriteOptions options;
    options.access = FileAccess::owner_only;
    ASSERT_TRUE(write_file_atomic(dir_ / "account.json", "fresh", options).ok());
    EXPECT_EQ(mode_of(dir_ / "account.json"), 0600);
    EXPECT_EQ(slurp(dir_ / "account.json"), "fresh");
}

TEST_F(AtomicWrite, ChosenTemporaryName) {
    fs::path target = dir_ / "0a-b.yaml";
    AtomicWriteOptions options;
    options.temp_path = dir_ / "0a-b.tmp";
    std::string seen_from;
    FileSystemCalls calls;
    // The wrapper records the source path and still performs the real rename, so the file lands.
    calls.rename = [&](const char* from, const char* to) {
        seen_from = from;
        return ::rename(from, to);
    };
    options.calls = &calls;
    ASSERT_TRUE(write_file_atomic(target, "x", options).ok());
    // The chosen temp_path is what gets renamed, not the default .tmp name.
    EXPECT_EQ(seen_from, (dir_ / "0a-b.tmp").string());
    EXPECT_EQ(slurp(target), "x");
}

TEST_F(AtomicWrite, ShortWritesAreContinued) {
    FileSystemCalls calls;
    // At most 3 bytes go out per call, so 1000 bytes need 334 calls; the writer must keep looping
    // until everything is written.
    calls.write = [](int fd, const void* data, std::size_t size) {
        return ::write(fd, data, size > 3 ? 3 : size);
    };
    AtomicWriteOptions options;
    options.calls = &calls;
    std::string content(1000, 'z');
    ASSERT_TRUE(write_file_atomic(target_, content, options).ok());
    EXPECT_EQ(slurp(target_), content);
}

struct FailureCase {
    std::string step;
    FileSystemCalls calls;
    std::string reason;
};

// Whichever step fails, the old file stays as it was, the temporary file is gone, and the
// error is the io error naming the path and the system's reason.
TEST_F(AtomicWrite, AFailedStepLeavesTheOldFile) {
    auto failing = [](int error) {
        // The generic lambda fits any of the call signatures; it sets errno and returns -1, as a
        // failing system call would.
        return [error](auto&&...) {
            errno = error;
            return -1;
        };
    };
    std::vector<FailureCase> cases(3);
    // The expected detail holds the system's message followed by the errno number in parentheses.
    cases[0] = {"write", {}, "No space left on device (os error 28)"};
    cases[0].calls.write = failing(ENOSPC);
    cases[1] = {"fsync", {}, "Input/output error (os error 5)"};
    cases[1].calls.fsync = failing(EIO);
    cases[2] = {"rename", {}, "Permission denied (os error 13)"};
    cases[2].calls.rename = failing(EACCES);
    for (const auto& c : cases) {
        // The old content is put back before each case, so a case that wrongly replaced the file
        // is caught by itself.
        put(target_, "old content");
        AtomicWriteOptions options;
        options.calls = &c.calls;
        auto status = write_file_atomic(target_, "new content", options);
        ASSERT_FALSE(status.ok()) << c.step;
        EXPECT_EQ(status.error().code(), ErrorCode::io);
        // The message stays generic; the path and the system reason appear only in the detail.
        EXPECT_EQ(status.error().message(), "A file could not be read or written.");
        ASSERT_TRUE(status.error().detail().has_value());
        EXPECT_NE(status.error().detail()->find(c.reason), std::string::npos)
            << *status.error().detail();
        EXPECT_NE(status.error().detail()->find("preferences.json"), std::string::npos);
        EXPECT_EQ(slurp(target_), "old content") << c.step;
        EXPECT_FALSE(fs::exists(dir_ / "preferences.json.tmp")) << c.step;
    }
}

TEST_F(AtomicWrite, TargetThatIsAFolderIsAnError) {
    // A non-empty folder at the target path cannot be replaced; it must stay intact and no
    // temporary file may remain.
    fs::create_directories(target_ / "inside");
    auto status = write_file_atomic(target_, "x");
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(fs::is_directory(target_ / "inside"));
    EXPECT_FALSE(fs::exists(dir_ / "preferences.json.tmp"));
}

TEST(ReadFile, WholeContentUpToTheCap) {
    test::ScratchDir dir;
    // The embedded zero byte shows the content is read as bytes, not as a C string; a cap equal to
    // the size is accepted.
    put(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(*read_file(dir / "f", 3), std::string("a\0b", 3));
    // A file one byte over the cap is an error whose detail names the limit.
    auto big = read_file(dir / "f", 2);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().detail()->find("the file is larger than 2 bytes"), std::string::npos);
    put(dir / "empty", "");
    // An empty file with a cap of 0 reads as an empty string.
    EXPECT_EQ(*read_file(dir / "empty", 0), "");
    std::string large(100'000, 'q');
    put(dir / "large", large);
    EXPECT_EQ(*read_file(dir / "large", 100'000), large);
}

TEST(ReadFile, MissingFilesAndThingsThatAreNotFiles) {
    test::ScratchDir dir;
    auto missing = read_file(dir / "nope", 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ErrorCode::io);
    EXPECT_NE(missing.error().detail()->find("No such file or directory (os error 2)"),
              std::string::npos);
    // read_file_if_exists turns a missing file into an empty optional instead of an error.
    auto maybe = read_file_if_exists(dir / "nope", 10);
    ASSERT_TRUE(maybe.ok());
    EXPECT_FALSE(maybe->has_value());

    auto folder = read_file(dir.path(), 10);
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().detail()->find("not a regular file"), std::string::npos);
    // A named pipe is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto pipe = read_file(dir / "pipe", 10);
    ASSERT_FALSE(pipe.ok());
    EXPECT_NE(pipe.error().detail()->find("not a regular file"), std::string::npos);
    // The kernel's own files report size 0 but have content.
    auto proc = read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(proc.ok());
    EXPECT_NE(proc->find("Name:"), std::string::npos);
}

TEST(MoveAsideDamaged, KeepsTheDamagedFileBesideTheTarget) {
    test::ScratchDir dir;
    fs::path health = dir / "health.json";
    put(health, "{broken");
    auto moved = move_aside_damaged(health);
    ASSERT_TRUE(moved.ok());
    ASSERT_TRUE(moved->has_value());
    // The damaged copy is named after the target plus .damaged, in the same folder.
    EXPECT_EQ(**moved, dir / "health.json.damaged");
    EXPECT_FALSE(fs::exists(health));
    EXPECT_EQ(slurp(dir / "health.json.damaged"), "{broken");

    // A second damaged file replaces the first one.
    put(health, "{again");
    ASSERT_TRUE(move_aside_damaged(health).ok());
    EXPECT_EQ(slurp(dir / "health.json.damaged"), "{again");

    // A missing file is not an error: the result is ok and holds no path.
    auto none = move_aside_damaged(dir / "absent.json");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

} // namespace
} // namespace velor::common
