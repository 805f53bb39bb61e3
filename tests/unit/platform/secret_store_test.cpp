// The secret store contract, run against the in-memory store here and against a real
// gnome-keyring in a child process started under its own D-Bus session.
#include "platform/secret_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace velor::platform {
namespace {

namespace fs = std::filesystem;

void expect_missing(SecretStore& store, std::string_view entry) {
    auto got = store.get(entry);
    ASSERT_TRUE(got.ok()) << got.error().serialize_compact();
    EXPECT_FALSE(got->has_value()) << entry;
}

void expect_secret(SecretStore& store, std::string_view entry, std::string_view secret) {
    auto got = store.get(entry);
    ASSERT_TRUE(got.ok()) << got.error().serialize_compact();
    ASSERT_TRUE(got->has_value()) << entry;
    EXPECT_EQ(**got, secret);
}

// What the rest of the program relies on: none for a missing entry, success for deleting
// one, replacement on a second set, entries kept apart by name.
void check_store_contract(SecretStore& store) {
    expect_missing(store, "velor-test-a");
    ASSERT_TRUE(store.remove("velor-test-a").ok());

    ASSERT_TRUE(store.set("velor-test-a", "first secret").ok());
    expect_secret(store, "velor-test-a", "first secret");
    ASSERT_TRUE(store.set("velor-test-a", "zweites Geheimnis \xc3\xa4\xe2\x82\xac").ok());
    expect_secret(store, "velor-test-a", "zweites Geheimnis \xc3\xa4\xe2\x82\xac");

    ASSERT_TRUE(store.set("velor-test-b", "other").ok());
    expect_secret(store, "velor-test-b", "other");
    expect_secret(store, "velor-test-a", "zweites Geheimnis \xc3\xa4\xe2\x82\xac");

    ASSERT_TRUE(store.remove("velor-test-a").ok());
    expect_missing(store, "velor-test-a");
    expect_secret(store, "velor-test-b", "other");
    ASSERT_TRUE(store.remove("velor-test-a").ok());

    ASSERT_TRUE(store.set("velor-test-c", "third").ok());
    ASSERT_TRUE(store.remove_all().ok());
    expect_missing(store, "velor-test-b");
    expect_missing(store, "velor-test-c");
}

void expect_keyring_error(const AppError& error) {
    EXPECT_EQ(error.code(), ErrorCode::keyring);
    EXPECT_EQ(error.message(), "The system keyring could not be used.");
    EXPECT_EQ(error.hint(), std::optional<std::string>(std::string(keyring_hint)));
    EXPECT_TRUE(error.detail().has_value());
}

TEST(MemorySecretStore, KeepsTheContract) {
    MemorySecretStore store;
    check_store_contract(store);
}

TEST(MemorySecretStore, FailsLikeAnUnusableKeyringAndKeepsItsEntries) {
    MemorySecretStore store;
    ASSERT_TRUE(store.set("entry", "kept").ok());
    store.fail_with("no keyring here");
    auto got = store.get("entry");
    ASSERT_FALSE(got.ok());
    expect_keyring_error(got.error());
    EXPECT_EQ(got.error().detail(), std::optional<std::string>("no keyring here"));
    EXPECT_FALSE(store.set("entry", "replaced").ok());
    EXPECT_FALSE(store.remove("entry").ok());
    EXPECT_FALSE(store.remove_all().ok());
    store.fail_with(std::nullopt);
    expect_secret(store, "entry", "kept");
}

TEST(SecretEntry, BindsOneNameOfItsStore) {
    auto store = std::make_shared<MemorySecretStore>();
    SecretEntry totp(store, "account-totp");
    SecretEntry session(store, "account-session");
    ASSERT_TRUE(totp.secret_set("JBSWY3DP").ok());
    EXPECT_FALSE(session.secret_get()->has_value());
    EXPECT_EQ(totp.secret_get()->value_or(""), "JBSWY3DP");
    ASSERT_TRUE(totp.secret_delete().ok());
    EXPECT_FALSE(totp.secret_get()->has_value());
    EXPECT_TRUE(totp.secret_delete().ok());
}

// ---- the system keyring, in child processes -------------------------------------------

const char* child_mode() {
    return std::getenv("VELOR_KEYRING_CHILD");
}

TEST(LibsecretChild, InSession) {
    if (!child_mode() || std::string(child_mode()) != "session")
        GTEST_SKIP() << "runs inside the D-Bus session that LibsecretStore starts";
    auto store = make_libsecret_store();
    check_store_contract(*store);

    // The item layout other tools see: service "Velor" and the entry name.
    ASSERT_TRUE(store->set("velor-test-layout", "seen from outside").ok());
    std::string out_file = std::string(std::getenv("HOME")) + "/lookup.txt";
    std::string command =
        "secret-tool lookup service Velor entry velor-test-layout > '" + out_file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out_file);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "seen from outside");
    ASSERT_TRUE(store->remove("velor-test-layout").ok());
}

TEST(LibsecretChild, WithoutSecretService) {
    if (!child_mode() || std::string(child_mode()) != "absent")
        GTEST_SKIP() << "runs in the child that LibsecretStore starts without a session bus";
    auto store = make_libsecret_store();
    auto got = store->get("account-totp");
    ASSERT_FALSE(got.ok());
    expect_keyring_error(got.error());
    auto set = store->set("account-totp", "secret");
    ASSERT_FALSE(set.ok());
    expect_keyring_error(set.error());
    auto removed = store->remove("account-totp");
    ASSERT_FALSE(removed.ok());
    expect_keyring_error(removed.error());
}

class LibsecretStore : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
            std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is not installed";
        }
        char pattern[] = "/tmp/velor-keyring-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* sub : {"home", "data", "config", "run"})
            fs::create_directory(root_ / sub);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        self_ = fs::read_symlink("/proc/self/exe");
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }

    // A private home for the keyring files and its control socket.
    std::string private_env(const char* mode) const {
        std::string r = root_.string();
        return "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + r + "/home XDG_DATA_HOME=" + r +
               "/data XDG_CONFIG_HOME=" + r + "/config XDG_RUNTIME_DIR=" + r +
               "/run VELOR_KEYRING_CHILD=" + mode + " ";
    }

    static int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    fs::path root_;
    fs::path self_;
};

TEST_F(LibsecretStore, AgainstGnomeKeyringInItsOwnSession) {
    // The daemon reads the password on stdin, creates and unlocks the login keyring, and
    // goes away with the session.
    std::string command =
        private_env("session") +
        "timeout 180 dbus-run-session -- sh -c 'printf %s velor-test-password | "
        "gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
        "--gtest_filter=LibsecretChild.InSession' '" +
        self_.string() + "'";
    EXPECT_EQ(exit_status(std::system(command.c_str())), 0);
}

TEST_F(LibsecretStore, FailsWithTheKeyringErrorWithoutASecretService) {
    std::string command = private_env("absent") +
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root_.string() +
                          "/no-bus timeout 180 '" + self_.string() +
                          "' --gtest_filter=LibsecretChild.WithoutSecretService";
    EXPECT_EQ(exit_status(std::system(command.c_str())), 0);
}

} // namespace
} // namespace velor::platform
