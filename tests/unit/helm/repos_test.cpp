// Repositories and charts through the dispatcher: Helm's repositories file as Helm finds it,
// add and remove through the fake helm, indexes downloaded from a local HTTPS server with the
// test CA into Helm's cache folder, the chart list, versions, details, values and icons.
#include "unit/helm/helm_fixture.hpp"

#include <cstdlib>

#include "helm_icons.hpp"
#include "helm_repos.hpp"
#include "support/net_peers.hpp"

namespace velor::helm_test {
namespace {

// Helm's folders pointed into the harness by the environment, as Helm itself would read them.
class HelmRepoCommands : public ::testing::Test {
protected:
    void SetUp() override {
        helm_ = std::make_unique<FakeHelm>(harness_.folders().resources / "bin" / "helm",
                                           harness_.root() / "helm-record");
        config_ = harness_.root() / "helm" / "repositories.yaml";
        cache_ = harness_.root() / "helm-cache";
        ::setenv("HELM_REPOSITORY_CONFIG", config_.c_str(), 1);
        ::setenv("HELM_REPOSITORY_CACHE", cache_.c_str(), 1);
        harness_.app().state<HelmRepos>()->set_trusted_ca(test::test_certs().ca_pem);
    }
    void TearDown() override {
        ::unsetenv("HELM_REPOSITORY_CONFIG");
        ::unsetenv("HELM_REPOSITORY_CACHE");
        helm_.reset();
    }
    Json ok(std::string_view name, Json args = Json::object()) {
        return test::resolved_reply(harness_.call(name, std::move(args)), name);
    }
    Json failed(std::string_view name, Json args = Json::object()) {
        return test::failed_reply(harness_.call(name, std::move(args)), name);
    }
    void repos_file(const std::string& text) { write_text(config_, text); }

    // A TLS file server for index.yaml and icons from a folder of its own.
    test::Peer serve(const fs::path& folder) {
        const auto& certs = test::test_certs();
        fs::create_directories(folder);
        return test::start_node_peer({{"mode", "https"},
                                      {"key", certs.server_key_file},
                                      {"cert", certs.server_cert_file},
                                      {"dir", folder.string()}});
    }

    test::CommandHarness harness_;
    std::unique_ptr<FakeHelm> helm_;
    fs::path config_;
    fs::path cache_;
};

const std::string index_text =
    "apiVersion: v1\nentries:\n"
    "  zeta:\n  - version: 2.0.0\n    appVersion: \"9\"\n    description: last\n"
    "    icon: https://icons.test/z.png\n    created: 2024-05-01T10:20:30Z\n"
    "    maintainers:\n    - name: Ann\n      email: ann@x.test\n    - email: only@x.test\n"
    "    - name: Bob\n    sources: [https://src.test]\n    keywords: [a, b]\n"
    "    urls: [https://charts.test/zeta-2.0.0.tgz]\n    digest: abc\n"
    "  - version: 1.0.0\n    deprecated: true\n"
    "  Alpha:\n  - version: 0.1.0\n  empty: []\n"
    "generated: 2024-05-01T00:00:00Z\n";

TEST(HelmRepoFile, ReadsOnlyValidEntriesInFileOrder) {
    auto dir = fs::path(test::make_temp_dir("repos-file"));
    auto file = dir / "repositories.yaml";
    auto read = [&](const std::string& text) {
        write_text(file, text);
        return read_helm_repos(file);
    };
    EXPECT_TRUE(read_helm_repos(dir / "missing.yaml")->repositories.empty());
    for (const char* empty : {"~\n", "repositories:\n", "", "# only a comment\n"})
        EXPECT_TRUE(read(empty)->repositories.empty()) << empty;
    auto listed = read("\xEF\xBB\xBFrepositories:\n- name: a\n  url: https://a.test\n  caFile: x\n"
                       "- name: ..\n  url: https://b.test\n- name: -c\n  url: https://c.test\n"
                       "- name: d\n  url: ''\n-\n- name: a\n  url: https://a2.test\n"
                       "  username: u\n  password: p\n");
    ASSERT_TRUE(listed.ok()) << listed.error().serialize_compact();
    ASSERT_EQ(listed->repositories.size(), 2u);
    EXPECT_EQ(listed->repositories[1].url, "https://a2.test");
    EXPECT_EQ(listed->repositories[1].password->reveal(), "p");
    for (const char* damaged :
         {"repositories: []\nrepositories: []\n", "repositories:\n- name: a\n  name: b\n",
          "repositories: 3\n", "- a\n", "a: 1\n---\nb: 2\n"}) {
        auto refused = read(damaged);
        ASSERT_FALSE(refused.ok()) << damaged;
        EXPECT_EQ(refused.error().message(), "The Helm repositories file could not be read.");
        EXPECT_EQ(refused.error().detail()->rfind(file.string() + ": ", 0), 0u);
    }
}

TEST(HelmRepoFile, DisplayFormDropsCredentialsAndTrailingSlashes) {
    EXPECT_EQ(display_repo_url("https://user:pw@Charts.Example.com/stable//"),
              "https://charts.example.com/stable");
    EXPECT_EQ(display_repo_url("https://charts.example.com"), "https://charts.example.com");
    EXPECT_EQ(display_repo_url("not a url user:pw@host/x"), "host/x");
}

TEST_F(HelmRepoCommands, ListAddAndRemoveGoThroughHelm) {
    EXPECT_EQ(ok("helm_repo_list"), Json::array());
    repos_file("repositories:\n- name: stable\n  url: https://u:p@charts.test/stable/\n");
    EXPECT_EQ(ok("helm_repo_list"),
              (Json::array({{{"name", "stable"}, {"url", "https://charts.test/stable"}}})));

    helm_->answer("\"extra\" has been added\n");
    EXPECT_EQ(ok("helm_repo_add", {{"repo",
                                    {{"name", "extra"},
                                     {"url", "https://charts.test/extra"},
                                     {"username", "  ada "},
                                     {"password", " pass "}}}}),
              nullptr);
    ASSERT_EQ(helm_->runs(), 1);
    EXPECT_EQ(helm_->args(1),
              (std::vector<std::string>{"repo", "add", "extra", "https://charts.test/extra",
                                        "--username", "ada", "--password-stdin"}));
    EXPECT_EQ(helm_->file(1, "stdin"), " pass ");

    // A password alone is not passed on.
    ok("helm_repo_add",
       {{"repo", {{"name", "open"}, {"url", "http://charts.test/o"}, {"password", "p"}}}});
    EXPECT_EQ(helm_->args(2).size(), 4u);
    EXPECT_EQ(helm_->file(2, "stdin"), "");

    EXPECT_EQ(failed("helm_repo_remove", {{"name", "nope"}})["message"],
              "This Helm repository is not configured.");
    ok("helm_repo_remove", {{"name", "stable"}});
    EXPECT_EQ(helm_->args(3), (std::vector<std::string>{"repo", "remove", "stable"}));
}

TEST_F(HelmRepoCommands, AddRefusesBadInputBeforeHelmRuns) {
    repos_file("repositories:\n- name: stable\n  url: https://charts.test/stable\n");
    struct Case {
        Json repo;
        const char* message;
    };
    const std::string address = "https://charts.test/x";
    const std::vector<Case> cases{
        {{{"name", "a b"}, {"url", address}},
         "Repository names have letters, digits, '-', '_' and '.' only."},
        {{{"name", "-a"}, {"url", address}},
         "Repository names have letters, digits, '-', '_' and '.' only."},
        {{{"name", "a"}, {"url", "oci://charts.test/x"}}, "This is not a Helm repository address."},
        {{{"name", "a"}, {"url", "HTTPS://charts.test/x"}},
         "This is not a Helm repository address."},
        {{{"name", "a"}, {"url", "https:///x"}}, "This is not a Helm repository address."},
        {{{"name", "a"}, {"url", "https://u@charts.test/x"}},
         "This is not a Helm repository address."},
        {{{"name", "a"}, {"url", "https://charts.test/x y"}},
         "This is not a Helm repository address."},
        {{{"name", "a"}, {"url", "https://charts.test/x\n--set"}},
         "This is not a Helm repository address."},
        {{{"name", "a"}, {"url", "https://charts.test/\xC2\x85"}},
         "This is not a Helm repository address."},
        {{{"name", "a"}, {"url", "https://charts.test/" + std::string(493, 'x')}},
         "This is not a Helm repository address."},
        {{{"name", "stable"}, {"url", address}, {"username", std::string(200, 'x')}},
         "A repository with this name exists."},
        {{{"name", "a"}, {"url", "http://charts.test/x"}, {"username", "u"}},
         "A repository with a user name and password needs an https address."},
        {{{"name", "a"}, {"url", address}, {"username", std::string(129, 'u')}, {"password", "p"}},
         "This is not a user name."},
        {{{"name", "a"}, {"url", address}, {"username", "-u"}, {"password", "p"}},
         "This is not a user name."},
        {{{"name", "a"}, {"url", address}, {"username", "u"}, {"password", ""}},
         "Enter the password too."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failed("helm_repo_add", {{"repo", c.repo}})["message"], c.message) << c.repo;
    EXPECT_EQ(helm_->runs(), 0);
    helm_->answer("");
    ok("helm_repo_add",
       {{"repo", {{"name", "a.b_c-d"}, {"url", "https://charts.test/" + std::string(492, 'x')}}}});
}

TEST(HelmIndex, ReadsTheFieldsItNeedsAndRefusesDuplicates) {
    auto index = parse_repo_index_text(index_text);
    ASSERT_TRUE(index.ok()) << index.reason();
    ASSERT_EQ(index->entries.size(), 3u);
    EXPECT_EQ(index->entries.begin()->first, "Alpha");
    const auto& zeta = index->entries.at("zeta");
    ASSERT_EQ(zeta.size(), 2u);
    EXPECT_EQ(zeta[0].app_version, "9");
    EXPECT_EQ(zeta[0].created, "2024-05-01T10:20:30Z");
    EXPECT_EQ(zeta[0].maintainers.size(), 3u);
    EXPECT_EQ(zeta[0].keywords, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(zeta[1].deprecated);
    EXPECT_EQ(zeta[1].created, std::nullopt);
    for (const char* empty : {"", "~\n", "entries:\n", "apiVersion: v1\n"})
        EXPECT_TRUE(parse_repo_index_text(empty)->entries.empty()) << empty;
    for (const char* damaged :
         {"entries: {}\nentries: {}\n", "entries:\n  a:\n  - version: 1\n    version: 2\n",
          "<html>not an index</html>\n- x", "entries: [1]\n"})
        EXPECT_FALSE(parse_repo_index_text(damaged).ok()) << damaged;
}

TEST_F(HelmRepoCommands, ChartListRefreshesIndexesAndKeepsTheLastGoodOne) {
    auto site = harness_.root() / "site";
    auto peer = serve(site);
    write_text(site / "index.yaml", index_text);
    repos_file("repositories:\n- name: main\n  url: " + peer.url("https", "/files/") +
               "\n- name: oci\n  url: oci://registry.test/charts\n- name: none\n  url: "
               "https://127.0.0.1:1/x\n");

    auto before = ok("helm_charts", {{"refresh", false}});
    EXPECT_TRUE(before["charts"].empty());
    EXPECT_EQ(before["repos"][0]["error"], "no cached index yet");
    EXPECT_EQ(before["configFile"], config_.string());

    auto listed = ok("helm_charts", {{"refresh", true}});
    ASSERT_EQ(listed["charts"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["charts"][0]["name"], "Alpha");
    EXPECT_EQ(listed["charts"][1]["name"], "zeta");
    EXPECT_EQ(listed["charts"][1]["versions"], 2);
    EXPECT_EQ(listed["charts"][1]["hasIcon"], true);
    EXPECT_EQ(listed["charts"][0]["created"], nullptr);
    EXPECT_EQ(listed["repos"][0]["charts"], 3);
    EXPECT_EQ(listed["repos"][0]["error"], nullptr);
    EXPECT_TRUE(listed["repos"][0]["updated"].is_string());
    EXPECT_EQ(listed["repos"][1]["error"], "OCI registries have no chart index (as in Helm).");
    EXPECT_EQ(listed["repos"][2]["error"].get<std::string>().rfind("not reachable: ", 0), 0u);
    EXPECT_EQ(read_text(cache_ / "main-index.yaml"), index_text);

    // A page that is not an index never replaces the cached one.
    write_text(site / "index.yaml", "<html><body>Sign in</body></html>\n- broken: [\n");
    auto forced = ok("helm_charts", {{"refresh", false}, {"force", true}});
    EXPECT_EQ(forced["charts"].size(), 2u);
    EXPECT_NE(forced["repos"][0]["error"].get<std::string>().find("not a chart index"),
              std::string::npos);
    EXPECT_EQ(read_text(cache_ / "main-index.yaml"), index_text);
}

// The user information of an address ends at its last '@' before the host, so a password
// holding '@' is neither shown in part nor sent cut short.
TEST_F(HelmRepoCommands, AnAtSignInTheAddressPasswordBelongsToThePassword) {
    auto site = harness_.root() / "site";
    const auto& certs = test::test_certs();
    fs::create_directories(site);
    auto peer = test::start_node_peer({{"mode", "https"},
                                       {"key", certs.server_key_file},
                                       {"cert", certs.server_cert_file},
                                       {"dir", site.string()},
                                       {"basicAuth", "ann:p@ss:w%rd"}});
    write_text(site / "index.yaml", index_text);
    const auto address = peer.url("https", "/files/");
    const auto authority = address.find("://") + 3;
    repos_file("repositories:\n- name: main\n  url: " + address.substr(0, authority) +
               "ann:p@ss:w%25rd@" + address.substr(authority) + "\n");

    auto listed = ok("helm_charts", {{"refresh", true}});
    EXPECT_EQ(listed["repos"][0]["error"], nullptr) << listed["repos"];
    EXPECT_EQ(listed["charts"].size(), 2u);
    auto shown = ok("helm_repo_list");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["url"], address.substr(0, address.size() - 1));
    EXPECT_EQ(shown.dump().find("ss"), std::string::npos) << shown;
}

TEST_F(HelmRepoCommands, CredentialsAreNeverSentOverHttp) {
    repos_file("repositories:\n- name: plain\n  url: http://127.0.0.1:1/x\n  username: u\n"
               "  password: secret\n- name: inline\n  url: http://u:secret@127.0.0.1:1/y\n");
    auto listed = ok("helm_charts", {{"refresh", true}});
    for (int i : {0, 1})
        EXPECT_EQ(listed["repos"][i]["error"], "a user name and password are only sent over https");
    EXPECT_EQ(listed["repos"][1]["url"], "http://127.0.0.1:1/y");
}

TEST_F(HelmRepoCommands, VersionsInfoAndValuesOfAChart) {
    fs::create_directories(cache_);
    write_text(cache_ / "main-index.yaml", index_text);
    repos_file("repositories:\n- name: main\n  url: https://charts.test/main\n");

    auto versions = ok("helm_chart_versions", {{"repo", "main"}, {"chart", "zeta"}});
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0], (Json{{"version", "2.0.0"},
                                 {"appVersion", "9"},
                                 {"created", "2024-05-01T10:20:30Z"},
                                 {"description", "last"},
                                 {"deprecated", false}}));
    EXPECT_EQ(failed("helm_chart_versions", {{"repo", "main"}, {"chart", "nope"}})["message"],
              "This chart is not in the repository (any more).");
    EXPECT_EQ(failed("helm_chart_versions", {{"repo", "other"}, {"chart", "zeta"}})["detail"],
              "no cached index yet");
    EXPECT_EQ(failed("helm_chart_versions",
                     {{"repo", "main"}, {"chart", std::string(254, 'a')}})["message"],
              "This is not a chart name.");

    helm_->answer("# Zeta\n");
    auto info = ok("helm_chart_info", {{"repo", "main"}, {"chart", "zeta"}, {"version", "2.0.0"}});
    EXPECT_EQ(info["readme"], "# Zeta\n");
    EXPECT_EQ(info["meta"]["maintainers"], (Json{"Ann <ann@x.test>", "Bob"}));
    EXPECT_EQ(helm_->args(1),
              (std::vector<std::string>{"show", "readme", "main/zeta", "--version", "2.0.0"}));
    EXPECT_EQ(failed("helm_chart_info",
                     {{"repo", "main"}, {"chart", "zeta"}, {"version", "3.0.0"}})["message"],
              "This chart version is not in the repository.");
    EXPECT_EQ(helm_->runs(), 1);
    helm_->answer("", "Error: chart not found\n", 1);
    EXPECT_EQ(ok("helm_chart_info",
                 {{"repo", "main"}, {"chart", "zeta"}, {"version", "2.0.0"}})["readme"],
              "_The README could not be loaded: Helm: chart not found_");

    helm_->answer("replicas: 1\n");
    EXPECT_EQ(ok("helm_chart_values", {{"repo", "main"}, {"chart", "zeta"}, {"version", "2.0.0"}}),
              "replicas: 1\n");
    EXPECT_EQ(failed("helm_chart_values",
                     {{"repo", "gone"}, {"chart", "zeta"}, {"version", "1"}})["message"],
              "This Helm repository is not configured.");
}

TEST_F(HelmRepoCommands, IconsAreFetchedOverHttpsCachedAndFailuresRemembered) {
    auto site = harness_.root() / "icons";
    auto peer = serve(site);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    write_text(site / "z.png", png);
    fs::create_directories(cache_);
    auto with_icon = [&](const std::string& icon) {
        write_text(cache_ / "main-index.yaml",
                   "entries:\n  zeta:\n  - version: 1.0.0\n    icon: '" + icon +
                       "'\n"
                       "  plain:\n  - version: 1.0.0\n");
    };
    repos_file("repositories:\n- name: main\n  url: https://charts.test/main\n");
    with_icon(peer.url("https", "/files/z.png"));
    EXPECT_EQ(ok("helm_chart_icon", {{"repo", "main"}, {"chart", "plain"}}), nullptr);
    auto icon = ok("helm_chart_icon", {{"repo", "main"}, {"chart", "zeta"}});
    EXPECT_EQ(icon, make_data_url("image/png", png));
    peer.stop();
    EXPECT_EQ(ok("helm_chart_icon", {{"repo", "main"}, {"chart", "zeta"}}), icon)
        << "from the cache";

    with_icon("http://icons.test/z.png");
    EXPECT_EQ(ok("helm_chart_icon", {{"repo", "main"}, {"chart", "zeta"}}), nullptr);
    bool marker = false;
    for (const auto& entry :
         fs::directory_iterator(harness_.folders().velor_local() / "helm-icons"))
        if (entry.path().extension() == ".failed")
            marker = read_text(entry.path()) == "only https icons are loaded";
    EXPECT_TRUE(marker);
}

TEST_F(HelmRepoCommands, AnIndexIsDueWhenMissingOlderThanAnHourOrFromTheFuture) {
    Repo repo;
    repo.name = "main";
    const auto now = std::chrono::system_clock::now();
    EXPECT_TRUE(needs_index_refresh(false, true, repo, now));
    EXPECT_FALSE(needs_index_refresh(false, false, repo, now));
    EXPECT_TRUE(needs_index_refresh(true, false, repo, now));
    write_text(cache_ / "main-index.yaml", "entries: {}\n");
    auto written = std::chrono::file_clock::to_sys(fs::last_write_time(cache_ / "main-index.yaml"));
    EXPECT_FALSE(needs_index_refresh(false, true, repo, written + std::chrono::seconds(3600)));
    EXPECT_TRUE(needs_index_refresh(
        false, true, repo, written + std::chrono::seconds(3600) + std::chrono::microseconds(1)));
    EXPECT_TRUE(needs_index_refresh(false, true, repo, written - std::chrono::seconds(1)));
}

TEST(HelmIcons, RecognisesImagesByTheirBytes) {
    EXPECT_EQ(sniff_image_type("\xFF\xD8\xFF"), "image/jpeg");
    EXPECT_EQ(sniff_image_type("GIF89a"), "image/gif");
    EXPECT_EQ(sniff_image_type(std::string("RIFF\0\0\0\0WEBP", 12)), std::nullopt);
    EXPECT_EQ(sniff_image_type(std::string("RIFF\0\0\0\0WEBPx", 13)), "image/webp");
    EXPECT_EQ(sniff_image_type("<?xml?><SVG xmlns='x'/>"), "image/svg+xml");
    EXPECT_EQ(sniff_image_type(std::string(512, ' ') + "<svg>"), std::nullopt);
    EXPECT_EQ(sniff_image_type(""), std::nullopt);
    EXPECT_EQ(make_data_url("image/gif", "GIF8"), "data:image/gif;base64,R0lGOA==");
}

} // namespace
} // namespace velor::helm_test
