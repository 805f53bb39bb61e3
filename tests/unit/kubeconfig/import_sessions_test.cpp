// Import sessions: reading the source once, the sweep of sessions 30 minutes old, lookups.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kubeconfig/import_sessions.hpp"

namespace velor::kubeconfig {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Dev is complete, while broken names a cluster that is not defined, so the summary shows one
// usable context and one invalid entry.
const std::string valid = "clusters: [{name: c, cluster: {server: 'https://c.example.com'}}]\n"
                          "users: [{name: u, user: {token: t}}]\n"
                          "contexts: [{name: Dev, context: {cluster: c, user: u}},\n"
                          "           {name: broken, context: {cluster: none, user: u}}]\n";

// The manual clock lets tests age sessions without waiting, and the fixed seed 7 makes the random
// source repeatable. Each test gets its own folder, named after the process id and the test name.
class SessionsFixture : public ::testing::Test {
protected:
    SessionsFixture() : random_(7), sessions_(clock_, random_) {}
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("velor-sessions-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ / name, std::ios::binary) << text;
        return folder_ / name;
    }
    Result<Json> open(ImportSource::Kind kind, std::string value) {
        auto text = open_import_session(sessions_, ImportSource{kind, std::move(value)});
        if (!text.ok())
            return std::move(text).error();
        return Json::parse(*text);
    }
    Result<Json> open_file(const fs::path& path) {
        return open(ImportSource::Kind::file, path.string());
    }
    // find_import_session is called with the sessions lock held, taken here for the duration of
    // the lookup.
    bool is_open(const std::string& id) {
        std::lock_guard lock(sessions_.lock());
        return find_import_session(sessions_, id).ok();
    }

    runtime::ManualClock clock_;
    runtime::SeededRandom random_;
    ImportSessions sessions_;
    fs::path folder_;
};

// File sources are refused before parsing. Over kubeconfig_max_bytes gives kubeconfig_invalid, and
// a non-UTF-8 byte gives the generic io error. A directory asks for a file and echoes its path,
// and a missing path is io.
TEST_F(SessionsFixture, FileSourcesAreCheckedBeforeTheyAreRead) {
    struct Case {
        std::string name;
        std::string content;
        ErrorCode code;
        std::string message;
    };
    std::string big(kubeconfig_max_bytes + 1, '#');
    const Case cases[] = {
        {"big", big, ErrorCode::kubeconfig_invalid, "This file is too large to be a kubeconfig."},
        {"latin1", valid + "# caf\xe9\n", ErrorCode::io, "A file could not be read or written."},
    };
    for (const auto& c : cases) {
        auto opened = open_file(write(c.name, c.content));
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(opened.error().code(), c.code) << c.name;
        EXPECT_EQ(opened.error().message(), c.message) << c.name;
    }
    auto folder = open_file(folder_);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Please choose a file.");
    EXPECT_EQ(folder.error().detail(), folder_.string());
    auto missing = open_file(folder_ / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ErrorCode::io);
    // A file of exactly kubeconfig_max_bytes is accepted. The appended '#' starts a YAML comment
    // after the final newline, so padding with 'x' up to the limit keeps the text valid.
    std::string exact = valid + "#";
    exact.resize(kubeconfig_max_bytes, 'x');
    EXPECT_TRUE(open_file(write("exact", exact)).ok());
    // Pasted text reaches the inspection, which has its own limit.
    auto pasted = open(ImportSource::Kind::pasted, big);
    // Pasted text skips the file check and is refused by the inspection's own limit, whose message
    // adds "(over 2 MB)".
    ASSERT_FALSE(pasted.ok());
    EXPECT_EQ(pasted.error().message(), "This file is too large to be a kubeconfig (over 2 MB).");
}

// The label is the file's base name, or "pasted" for pasted text. The reply text starts with the
// sessionId member, and summary comes before sourceLabel, so members are written in a fixed order.
TEST_F(SessionsFixture, ResultCarriesSummaryAndLabel) {
    auto opened = open_file(write("prod.yaml", valid));
    ASSERT_TRUE(opened.ok()) << opened.error().serialize_compact();
    EXPECT_EQ((*opened)["sourceLabel"], "prod.yaml");
    EXPECT_EQ((*opened)["summary"]["contexts"].size(), 1u);
    // The broken context is listed under invalid, with a reason naming the undefined cluster.
    EXPECT_EQ((*opened)["summary"]["invalid"][0]["reason"], "cluster \"none\" is not defined");
    EXPECT_EQ((*open_file(write("config", valid)))["sourceLabel"], "config");
    EXPECT_EQ((*open(ImportSource::Kind::pasted, valid))["sourceLabel"], "pasted");
    auto text = open_import_session(sessions_, ImportSource{ImportSource::Kind::pasted, valid});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find("{\"sessionId\":\""), 0u);
    EXPECT_LT(text->find("\"summary\":{\"currentContext\""), text->find("\"sourceLabel\""));
}

// Context names match exactly: a different letter case or a trailing space fails, and "broken",
// though present, is not a usable context. An unknown session id is not_found, with a hint to
// import again.
TEST_F(SessionsFixture, LookupsAreExact) {
    auto opened = open(ImportSource::Kind::pasted, valid);
    ASSERT_TRUE(opened.ok());
    // The guard spans both the session lookup and the context lookups, since the dereferenced
    // session is used after find_import_session returns.
    std::lock_guard lock(sessions_.lock());
    auto session = find_import_session(sessions_, (*opened)["sessionId"].get<std::string>());
    ASSERT_TRUE(session.ok());
    EXPECT_TRUE(find_session_context(**session, "Dev").ok());
    for (auto name : {"dev", "Dev ", "broken"}) {
        auto context = find_session_context(**session, name);
        ASSERT_FALSE(context.ok()) << name;
        EXPECT_EQ(context.error().message(), "This context is not in the kubeconfig.");
        EXPECT_EQ(context.error().detail(), name);
    }
    auto gone = find_import_session(sessions_, "no-such-session");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().code(), ErrorCode::not_found);
    EXPECT_EQ(gone.error().message(), "The import session expired.");
    EXPECT_EQ(gone.error().hint(), "Paste or choose the kubeconfig again.");
}

// Expiry is lazy: sessions over 30 minutes old stay findable until a later successful inspection
// sweeps them.
TEST_F(SessionsFixture, OldSessionsLiveUntilTheNextInspection) {
    auto first = (*open(ImportSource::Kind::pasted, valid))["sessionId"].get<std::string>();
    auto second = (*open(ImportSource::Kind::pasted, valid))["sessionId"].get<std::string>();
    EXPECT_NE(first, second);
    // 31 minutes puts both sessions past the 30-minute age.
    clock_.advance(std::chrono::minutes(31));
    EXPECT_TRUE(is_open(first));
    // A failed inspection sweeps nothing.
    EXPECT_FALSE(open(ImportSource::Kind::pasted, "  ").ok());
    EXPECT_TRUE(is_open(first));
    auto third = (*open(ImportSource::Kind::pasted, valid))["sessionId"].get<std::string>();
    EXPECT_FALSE(is_open(first));
    EXPECT_FALSE(is_open(second));
    EXPECT_TRUE(is_open(third));
    // Discarding removes a session at once, without waiting for a sweep, and discarding an unknown
    // id does nothing.
    discard_import_session(sessions_, third);
    EXPECT_FALSE(is_open(third));
    discard_import_session(sessions_, third); // already gone: no error
}

// The kind field selects which other field is required, and unknown extra keys are ignored.
// Refusals use the reader's wording, listing the accepted variants for an unknown kind.
TEST(ImportSource, ReadsTheTwoKinds) {
    auto pasted = read_import_source(Json{{"kind", "pasted"}, {"text", "x"}, {"other", 1}});
    ASSERT_TRUE(pasted.ok());
    EXPECT_EQ(pasted->kind, ImportSource::Kind::pasted);
    EXPECT_EQ(pasted->value, "x");
    auto file = read_import_source(Json{{"kind", "file"}, {"path", "/tmp/k"}});
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->kind, ImportSource::Kind::file);
    EXPECT_EQ(read_import_source(Json{{"kind", "file"}, {"text", "x"}}).reason(),
              "missing field `path`");
    EXPECT_EQ(read_import_source(Json{{"kind", "url"}}).reason(),
              "unknown variant `url`, expected one of `pasted`, `file`");
    EXPECT_EQ(read_import_source(Json{{"text", "x"}}).reason(), "missing field `kind`");
}

} // namespace
} // namespace velor::kubeconfig
