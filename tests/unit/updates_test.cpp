#include "updates.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "context/app_context.hpp"
#include "net/shared_client.hpp"
#include "runtime/runtime.hpp"
#include "support/net_peers.hpp"
#include "support/run_async.hpp"

namespace velor::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A minisign key pair made for the test, signing as minisign does.
class TestSigner {
public:
    TestSigner() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
        std::string pk(32, '\0');
        std::size_t n = 32;
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pk.data()), &n);
        id_ = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        public_key_ = "untrusted comment: minisign public key\n" +
                      common::base64_encode("Ed" + id_ + pk) + "\n";
    }
    ~TestSigner() { EVP_PKEY_free(key_); }

    const std::string& public_key() const { return public_key_; }

    // The signature text in Base64, as a feed carries it.
    std::string sign(std::string_view data, const std::string& comment) const {
        std::string digest(64, '\0');
        unsigned size = 0;
        EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_blake2b512(), nullptr);
        auto sig = raw_sign(digest);
        auto global = raw_sign(sig + comment);
        auto text = "untrusted comment: signature from a test key\n" +
                    common::base64_encode("ED" + id_ + sig) + "\ntrusted comment: " + comment +
                    "\n" + common::base64_encode(global) + "\n";
        return common::base64_encode(text);
    }

private:
    std::string raw_sign(std::string_view message) const {
        std::string sig(64, '\0');
        std::size_t len = 64;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    EVP_PKEY* key_ = nullptr;
    std::string id_;
    std::string public_key_;
};

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T> T run(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    return test::run_async(rt, std::move(task));
}

TEST(UpdateVersions, OnlyStrictlyNewerIsOffered) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    } cases[] = {
        {"1.9.1", "1.9.0", true},
        {"1.9.0", "1.9.0", false},
        {"1.8.9", "1.9.0", false},
        {"1.9.0+build.7", "1.9.0", false},
        {"v2.0.0", "1.9.0", true},
        {"1.10.0", "1.9.0", true},
        {"1.9.0", "1.9.0-rc.1", true},
        {"1.9.0-rc.2", "1.9.0-rc.10", false},
        {"1.9.0-rc.10", "1.9.0-rc.2", true},
        {"1.9.0-beta", "1.9.0-alpha", true},
        {"1.9.0-alpha.1", "1.9.0-alpha", true},
        {"1.9", "1.8.0", false},
        {"not a version", "1.0.0", false},
        {"01.0.0", "0.0.1", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(is_newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

TEST(UpdateSignature, MinisignChecksIncludingTheTrustedComment) {
    TestSigner signer, other;
    std::string data = "archive bytes";
    auto good = signer.sign(data, "timestamp:1700000000\tfile:velor_1.9.1_linux-x86_64.tar.gz");
    EXPECT_TRUE(verify_signature(data, good, signer.public_key(), "1.9.1").ok());
    EXPECT_TRUE(
        verify_signature(data, good, common::base64_encode(signer.public_key()), "1.9.1").ok());

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        std::string version;
    } bad[] = {
        {"altered download", data + "!", good, signer.public_key(), "1.9.1"},
        {"other key", data, good, other.public_key(), "1.9.1"},
        {"comment names another version", data, good, signer.public_key(), "1.9.2"},
        {"comment names a longer version", data,
         signer.sign(data, "file:velor_1.9.10_linux.tar.gz"), signer.public_key(), "1.9.1"},
        {"comment names a pre-release", data, signer.sign(data, "file:velor_1.9.1-rc.1.tar.gz"),
         signer.public_key(), "1.9.1"},
        {"no key in the build", data, good, "", "1.9.1"},
        {"not a signature", data, "bm9wZQ==", signer.public_key(), "1.9.1"},
    };
    for (auto& c : bad) {
        auto result = verify_signature(c.data, c.signature, c.key, c.version);
        EXPECT_FALSE(result.ok()) << c.name;
    }
    // A trusted comment changed after signing breaks the global signature.
    auto text = common::base64_decode(good).value();
    auto at = text.find("1.9.1");
    text.replace(at, 5, "1.9.2");
    auto forged = verify_signature(data, common::base64_encode(text), signer.public_key(), "1.9.2");
    ASSERT_FALSE(forged.ok());
    EXPECT_NE(forged.error().message().find("altered"), std::string::npos);
}

TEST(UpdateChecksum, OptionalCaseInsensitiveSha256) {
    std::string data = "the download";
    auto hex = common::sha256_hex(data);
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string off_by_one = hex;
    off_by_one[10] = off_by_one[10] == '0' ? '1' : '0';
    const std::string feed = "https://updates.example.test/updates/latest.json";
    EXPECT_TRUE(verify_checksum(data, json{{"version", "1"}}, feed).ok());
    EXPECT_TRUE(verify_checksum(data, json{{"sha256", upper}}, feed).ok());
    EXPECT_TRUE(verify_checksum(data, json{{"sha256", 5}}, feed).ok()); // not a text: skipped
    for (auto& wrong : {off_by_one, hex + "0", std::string()}) {
        auto result = verify_checksum(data, json{{"sha256", wrong}}, feed);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), ErrorCode::tls);
        EXPECT_EQ(result.error().message(),
                  "The downloaded update does not match its published checksum.");
        EXPECT_EQ(result.error().hint(), "Nothing was installed. Try again later or download it "
                                         "from updates.example.test.");
        EXPECT_FALSE(result.error().detail().has_value());
    }
}

TEST(UpdateForms, StatusProgressAndErrorTexts) {
    Release release;
    release.version = "1.9.1";
    release.pub_date = "2026-01-02T03:04:05Z";
    EXPECT_EQ(update_status(release, "1.9.0").dump(),
              R"({"kind":"available","version":"1.9.1","releasedOn":"2026-01-02","notes":null})");
    release.notes = "Fixes";
    release.pub_date = nullptr;
    EXPECT_EQ(update_status(release, "1.9.0").dump(),
              R"({"kind":"available","version":"1.9.1","releasedOn":"","notes":"Fixes"})");
    EXPECT_EQ(update_status(std::nullopt, "1.9.0").dump(),
              R"({"kind":"up_to_date","current":"1.9.0"})");
    EXPECT_EQ(downloading_event({5, 10}).dump(), R"({"kind":"downloading","done":5,"total":10})");
    EXPECT_EQ(downloading_event({5, std::nullopt}).dump(),
              R"({"kind":"downloading","done":5,"total":null})");
    EXPECT_EQ(installing_event().dump(), R"({"kind":"installing"})");
    EXPECT_EQ(released_on("2026-01-0"), "");
    EXPECT_EQ(released_on("2026-01-02"), "2026-01-02");
    EXPECT_EQ(released_on(json(20260102)), "");
    EXPECT_EQ(released_on("2026-01-0\xc3\xa9x"), ""); // the tenth byte starts a character

    auto error = update_failed_error("feed unreachable", "https://updates.example.test/x.json");
    EXPECT_EQ(error.code(), ErrorCode::connection);
    EXPECT_EQ(error.message(), "The update could not be checked or downloaded.");
    EXPECT_TRUE(error.hint()->starts_with("Velor needs to reach updates.example.test"));
    EXPECT_EQ(error.detail(), "feed unreachable");
}

class UpdateFeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(test::make_temp_dir("velor-feed"));
        feed_ = new test::Peer(test::start_node_peer({{"mode", "h2"}, {"dir", *dir_}}));
        plain_ = new test::Peer(test::start_node_peer({{"mode", "http"}, {"dir", *dir_}}));
        tiny_ = new test::Peer(test::start_tinyproxy(std::make_pair("alice", "s3cret")));
    }
    static void TearDownTestSuite() {
        delete feed_;
        delete plain_;
        delete tiny_;
    }
    void TearDown() override { net::set_current_proxy(std::nullopt); }

    UpdaterConfig config(const std::string& feed_name) {
        UpdaterConfig c;
        c.feed_url = feed_->url("https", "/files/" + feed_name);
        c.public_key = signer_.public_key();
        c.current_version = "1.9.0";
        c.tls.ca_pem = test::test_certs().ca_pem;
        c.timeout = std::chrono::seconds(20);
        c.environment = [](std::string_view) { return std::optional<std::string>(); };
        return c;
    }
    void publish(const std::string& name, const json& doc) {
        write_file(fs::path(*dir_) / name, doc.dump());
    }
    json release_doc(const std::string& version, const std::string& url) {
        return {{"version", version},
                {"pub_date", "2026-03-04T05:06:07Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}};
    }

    static std::string* dir_;
    static test::Peer *feed_, *plain_, *tiny_;
    TestSigner signer_;
    runtime::Runtime rt_{2};
};

std::string* UpdateFeedTest::dir_;
test::Peer *UpdateFeedTest::feed_, *UpdateFeedTest::plain_, *UpdateFeedTest::tiny_;

TEST_F(UpdateFeedTest, CheckOffersOnlyNewerVersions) {
    struct Case {
        const char* version;
        bool offered;
    } cases[] = {{"1.9.0", false}, {"1.8.0", false}, {"1.9.0+meta", false}, {"1.9.1", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.version);
        publish("latest.json", release_doc(c.version, "https://x/a.tar.gz"));
        auto result = run(rt_, check_for_update(config("latest.json")));
        ASSERT_TRUE(result.ok()) << result.error().detail().value_or("");
        EXPECT_EQ(result->has_value(), c.offered);
        if (*result) {
            EXPECT_EQ((*result)->version, "1.9.1");
            EXPECT_FALSE((*result)->notes.has_value());
            EXPECT_EQ(update_status(**result, "1.9.0")["releasedOn"], "2026-03-04");
        }
    }
    for (auto& doc : {json("not an object"), json{{"version", "2.0.0"}}}) {
        publish("broken.json", doc);
        auto broken = run(rt_, check_for_update(config("broken.json")));
        ASSERT_FALSE(broken.ok());
        EXPECT_EQ(broken.error().code(), ErrorCode::connection);
    }
    auto missing = run(rt_, check_for_update(config("missing.json")));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().detail()->find("404"), std::string::npos);
}

TEST_F(UpdateFeedTest, FeedAndDownloadGoThroughTheAppProxy) {
    publish("latest.json", release_doc("2.0.0", "https://x/a.tar.gz"));
    net::set_current_proxy("http://alice:wrong@127.0.0.1:" + std::to_string(tiny_->port));
    auto refused = run(rt_, check_for_update(config("latest.json")));
    ASSERT_FALSE(refused.ok()) << "the request went around the proxy";
    net::set_current_proxy("http://alice:s3cret@127.0.0.1:" + std::to_string(tiny_->port));
    auto through = run(rt_, check_for_update(config("latest.json")));
    ASSERT_TRUE(through.ok()) << through.error().detail().value_or("");
    EXPECT_TRUE(through->has_value());
    net::set_current_proxy("not a proxy at all");
    auto bad = run(rt_, check_for_update(config("latest.json")));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), ErrorCode::connection);
    EXPECT_TRUE(bad.error().detail().has_value());
}

TEST_F(UpdateFeedTest, DownloadReportsProgressEvery256KiB) {
    std::string archive(1000000, 'a');
    write_file(fs::path(*dir_) / "update.bin", archive);
    struct Case {
        const char* name;
        std::string url;
        bool has_length;
    } cases[] = {
        {"with length", feed_->url("https", "/files/update.bin"), true},
        {"without length", plain_->url("http", "/files/update.bin?nolength=1"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release release = {.version = "2.0.0", .url = c.url};
        std::vector<DownloadProgress> events;
        auto data =
            run(rt_, download_update(config("latest.json"), release,
                                     [&](const DownloadProgress& p) { events.push_back(p); }));
        ASSERT_TRUE(data.ok()) << data.error().detail().value_or("");
        EXPECT_EQ(*data, archive);
        ASSERT_FALSE(events.empty());
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            bool final_event = c.has_length && i + 1 == events.size();
            if (!final_event)
                EXPECT_GE(events[i].done - last, 262144u);
            EXPECT_EQ(events[i].total.has_value(), c.has_length);
            last = events[i].done;
        }
        if (c.has_length)
            EXPECT_EQ(events.back().done, 1000000u);
        else
            EXPECT_LT(events.back().done, 1000000u) << "no final event without a length";
    }
    Release missing = {.version = "2.0.0", .url = feed_->url("https", "/files/none.bin")};
    auto failed = run(rt_, download_update(config("latest.json"), missing, nullptr));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().detail(), "Download request failed with status: 404");
}

// The install command's path up to the swap: check, download, signature, checksum, events.
TEST_F(UpdateFeedTest, FetchVerifiedUpdateChecksEverythingBeforeInstalling) {
    std::string archive(300000, 'z');
    write_file(fs::path(*dir_) / "good.tar.gz", archive);
    auto url = feed_->url("https", "/files/good.tar.gz");
    auto sha = common::sha256_hex(archive);
    std::string wrong_sha = sha;
    wrong_sha[0] = wrong_sha[0] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string version;
        std::string comment; // signed trusted comment
        std::optional<std::string> sha256;
        std::optional<ErrorCode> failure; // none: verified
        const char* message;
    } cases[] = {
        {"signed, no checksum", "2.0.0", "file:good.tar.gz 2.0.0", std::nullopt, std::nullopt, ""},
        {"upper-case checksum", "2.0.0", "file:good.tar.gz 2.0.0", std::string(sha), std::nullopt,
         ""},
        {"checksum differs", "2.0.0", "file:good.tar.gz 2.0.0", wrong_sha, ErrorCode::tls,
         "The downloaded update does not match its published checksum."},
        {"signature names another version", "2.0.0", "file:good.tar.gz 1.0.0", std::nullopt,
         ErrorCode::connection, "The update could not be checked or downloaded."},
        {"nothing newer", "1.9.0", "file:good.tar.gz 1.9.0", std::nullopt, ErrorCode::not_found,
         "Velor is up to date."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = release_doc(c.version, url);
        doc["platforms"]["linux-x86_64"]["signature"] = signer_.sign(archive, c.comment);
        if (c.sha256) {
            std::string upper = *c.sha256;
            for (auto& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            doc["sha256"] = upper;
        }
        publish("latest.json", doc);
        std::vector<std::string> kinds;
        auto verified = run(rt_, fetch_verified_update(config("latest.json"),
                                                       [&](const nlohmann::ordered_json& event) {
                                                           kinds.push_back(event["kind"]);
                                                       }));
        if (!c.failure) {
            ASSERT_TRUE(verified.ok()) << verified.error().detail().value_or("");
            EXPECT_EQ(verified->version, "2.0.0");
            EXPECT_EQ(verified->archive, archive);
            EXPECT_EQ(kinds, (std::vector<std::string>{"downloading", "downloading", "installing"}));
            continue;
        }
        ASSERT_FALSE(verified.ok());
        EXPECT_EQ(verified.error().code(), *c.failure);
        EXPECT_EQ(verified.error().message(), c.message);
        EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "installing") == kinds.end())
            << "nothing is installed after a failed check";
    }
}

// The program may live in a folder it shares (~/bin, /opt): only the files the archive carries
// are replaced; every other file of the folder stays, and a failed install changes nothing.
TEST(UpdateInstall, ReplacesOnlyTheProgramsOwnFiles) {
    auto root = fs::path(test::make_temp_dir("velor-install"));
    auto program = root / "bin";
    fs::create_directories(program / "bin");
    write_file(program / "velor", "old program");
    write_file(program / "bin" / "helm", "old helm");
    write_file(program / "bin" / "mine", "the user's tool");
    write_file(program / "notes.txt", "the user's notes");
    auto content = root / "content";
    fs::create_directories(content / "bin");
    write_file(content / "velor", "new program");
    write_file(content / "bin" / "helm", "helm");
    write_file(content / "README", "readme");
    auto archive_path = root / "update.tar.gz";
    auto [status, out] = test::run_capture(
        {"tar", "-czf", archive_path.string(), "-C", content.string(), "velor", "bin", "README"});
    ASSERT_EQ(status, 0);
    auto archive = read_file(archive_path);

    auto installed = install_update(archive, program, "velor");
    ASSERT_TRUE(installed.ok()) << installed.error().detail().value_or("");
    EXPECT_EQ(read_file(program / "velor"), "new program");
    EXPECT_EQ(read_file(program / "bin" / "helm"), "helm");
    EXPECT_EQ(read_file(program / "README"), "readme");
    EXPECT_EQ(read_file(program / "bin" / "mine"), "the user's tool");
    EXPECT_EQ(read_file(program / "notes.txt"), "the user's notes");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(program))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"README", "bin", "notes.txt", "velor"}))
        << "nothing is left behind";
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 3)
        << "nothing beside the folder either";

    auto wrong = install_update(archive, program, "other-name");
    EXPECT_FALSE(wrong.ok());
    EXPECT_EQ(read_file(program / "velor"), "new program") << "a failed install changes nothing";
    auto garbage = install_update("not an archive", program, "velor");
    EXPECT_FALSE(garbage.ok());
    EXPECT_EQ(read_file(program / "velor"), "new program");
    EXPECT_EQ(read_file(program / "notes.txt"), "the user's notes");
}

// The key comes from the application context; without one nothing is asked or downloaded.
TEST(UpdateKey, ComesFromTheContextAndItsAbsenceRefusesAtOnce) {
    EXPECT_EQ(default_updater_config().public_key, context::updater_public_key());
    EXPECT_FALSE(default_updater_config().public_key.empty());
    runtime::Runtime rt{1};
    UpdaterConfig keyless;
    keyless.feed_url = "https://127.0.0.1:1/latest.json"; // never reached
    keyless.current_version = "1.0.0";
    std::vector<std::string> events;
    auto refused = run(rt, fetch_verified_update(keyless, [&](const nlohmann::ordered_json& e) {
                           events.push_back(e.dump());
                       }));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "This build of Velor has no key to verify updates with, so it cannot install them.");
    EXPECT_EQ(refused.error().hint().value_or("").find("internet"), std::string::npos);
    EXPECT_TRUE(events.empty());
}

} // namespace
} // namespace velor::updates
