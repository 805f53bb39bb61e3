// The cluster client against the simulator: every kind of credential, impersonation, HTTP/2
// and HTTP/1.1, trust of the server certificate, tls-server-name, and exec plugins with their
// cached credential and the repeat after a 401.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/net_peers.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube {
namespace {

namespace fs = std::filesystem;
using testing::Json;

// A user of the simulator with its own credentials ("token", "basic" or "cert").
Json sim_user(const std::string& name, const std::string& auth) {
    auto created = testing::sim().admin(
        "POST", "/users", {{"name", name}, {"groups", {"system:masters"}}, {"auth", auth}});
    // Copies the user block of the kubeconfig the simulator generated, so tests can embed these
    // credentials in their own kubeconfigs.
    created["user"] = testing::read_json_file(created["kubeconfig"])["users"][0]["user"];
    return created;
}

// The last request the simulator saw for `path`.
Json last_request(const std::string& path) {
    auto requests = testing::sim().requests();
    // Scans newest first so the latest matching request wins; with no match a null Json is
    // returned.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if ((*it)["path"] == path)
            return *it;
    return Json();
}

std::vector<Json> requests_for(const std::string& path) {
    std::vector<Json> out;
    for (auto& request : testing::sim().requests())
        if (request["path"] == path)
            out.push_back(request);
    return out;
}

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path) << text;
    // owner_all makes plugin scripts executable; other files keep the default permissions.
    if (executable)
        fs::permissions(path, fs::perms::owner_all);
}

TEST(ClientAuth, EveryKindOfCredentialReachesTheServerAsItsUser) {
    auto token_user = sim_user("token-user", "token");
    auto basic_user = sim_user("basic-user", "basic");
    auto cert_user = sim_user("cert-user", "cert");
    auto file_user = sim_user("file-user", "token");
    auto provider_user = sim_user("provider-user", "token");
    const auto dir = test::make_temp_dir("velor-kube-auth");
    // The token file ends in a newline, and the file user still authenticates, so the client trims
    // that newline from a token read from a file.
    write_file(dir + "/token", file_user["token"].get<std::string>() + "\n");

    // The cases cover an inline token, basic auth, a client certificate, a token file and an oidc
    // auth-provider id-token; each must reach the server as its own user.
    const std::vector<std::pair<std::string, Json>> cases{
        {"token-user", token_user["user"]},
        {"basic-user", basic_user["user"]},
        {"cert-user", cert_user["user"]},
        {"file-user", Json{{"tokenFile", dir + "/token"}}},
        {"provider-user",
         Json{{"auth-provider",
               {{"name", "oidc"}, {"config", {{"id-token", provider_user["token"]}}}}}}},
    };
    for (const auto& [name, user] : cases) {
        auto client = testing::connect(testing::make_kubeconfig(testing::sim_cluster_body(), user));
        ASSERT_TRUE(client.ok()) << name << ": " << testing::describe(client.error());
        auto version = testing::get_json(*client, "/version");
        ASSERT_TRUE(version.ok()) << name << ": " << version.error().text();
        EXPECT_EQ((*version)["gitVersion"], "v1.30.4");
        EXPECT_EQ(last_request("/version")["user"], name);
    }
}

TEST(ClientAuth, RejectedCredentialsAreClassifiedAndAFixedTokenIsNotRetried) {
    // Clears the simulator's request log so the single-request count below is not inflated by
    // earlier tests.
    testing::clean_sim();
    auto client = testing::connect(
        testing::make_kubeconfig(testing::sim_cluster_body(), Json{{"token", "not-a-token"}}));
    ASSERT_TRUE(client.ok());
    auto version = testing::get_json(*client, "/version");
    ASSERT_FALSE(version.ok());
    auto error = classify_cluster_error(version.error());
    EXPECT_EQ(error.code(), ErrorCode::unauthorized);
    EXPECT_EQ(error.message(), "The cluster rejected the credentials (401).");
    // A fixed token cannot be renewed, so the 401 ends the call after one request.
    EXPECT_EQ(requests_for("/version").size(), 1u);
}

TEST(ClientAuth, ImpersonationHeadersGoWithEveryRequest) {
    auto user = testing::sim_admin_user_body();
    user["as"] = "jane";
    user["as-groups"] = Json::array({"devs", "ops"});
    auto client = testing::connect(testing::make_kubeconfig(testing::sim_cluster_body(), user));
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(testing::get_json(*client, "/version").ok());
    auto headers = last_request("/version")["headers"];
    EXPECT_EQ(headers["impersonate-user"], "jane");
    // Node joins repeated headers with ", ".
    EXPECT_EQ(headers["impersonate-group"], "devs, ops");
}

TEST(ClientProtocol, Http2UnlessHttp1IsForcedOrNotAllowed) {
    struct Case {
        std::map<std::string, std::string> env;
        bool http2_allowed;
        std::string protocol;
    };
    // Only the exact value "1" forces HTTP/1.1; "true" and " 1" leave HTTP/2. When HTTP/2 is not
    // allowed, HTTP/1.1 is used even with no setting.
    const std::vector<Case> cases{
        {{}, true, "HTTP/2"},
        {{{"VELOR_HTTP1", "1"}}, true, "HTTP/1.1"},
        {{{"VELOR_HTTP1", "true"}}, true, "HTTP/2"},
        {{{"VELOR_HTTP1", " 1"}}, true, "HTTP/2"},
        {{}, false, "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        auto client = testing::connect(
            testing::make_kubeconfig(testing::sim_cluster_body(), testing::sim_admin_user_body()),
            testing::fixed_env(c.env), c.http2_allowed);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client->facts().http1_only, c.protocol == "HTTP/1.1");
        ASSERT_TRUE(testing::get_json(*client, "/version").ok());
        EXPECT_EQ(last_request("/version")["protocol"], c.protocol)
            << (c.env.empty() ? "" : c.env.begin()->second) << " " << c.http2_allowed;
    }
}

TEST(ClientProtocol, FixedSettingsOfEveryClient) {
    auto kubeconfig = testing::make_kubeconfig(
        testing::sim_cluster_body(), testing::sim_admin_user_body(), Json{{"namespace", "tools"}});
    auto standard = testing::connect(kubeconfig);
    ASSERT_TRUE(standard.ok());
    // A standard client reads with a 15 s timeout, pings every 7.5 s and opens 16 MiB connection
    // and 4 MiB stream windows; the namespace comes from the context.
    EXPECT_EQ(standard->facts().read_timeout, std::chrono::seconds(15));
    EXPECT_EQ(standard->facts().http2.ping_interval, std::chrono::milliseconds(7500));
    EXPECT_EQ(standard->facts().http2.connection_window, 16u * 1024 * 1024);
    EXPECT_EQ(standard->facts().http2.stream_window, 4u * 1024 * 1024);
    EXPECT_EQ(standard->facts().namespace_, "tools");
    auto watch =
        testing::connect(kubeconfig, testing::fixed_env({}), true, std::chrono::seconds(300));
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(watch->facts().http2.ping_interval, std::chrono::seconds(30));
    // Another context name than the kubeconfig's is refused.
    auto other = testing::run_async(connect_cluster(kubeconfig, std::chrono::seconds(15), "other",
                                                    true, testing::fixed_env({})));
    EXPECT_FALSE(other.ok());
}

TEST(ClientTls, TrustOfTheServerCertificate) {
    auto cluster = testing::sim_cluster_body();
    const auto user = testing::sim_admin_user_body();
    struct Case {
        std::string name;
        Json cluster;
        bool reaches;
    };
    // Each variant changes one trust setting: another CA, verification skipped, a tls-server-name
    // the certificate covers or does not cover, or the same CA read from a file.
    auto untrusted = cluster;
    untrusted["certificate-authority-data"] =
        common::base64_encode(test::test_certs().other_ca_pem);
    auto insecure = cluster;
    insecure.erase("certificate-authority-data");
    insecure["insecure-skip-tls-verify"] = true;
    auto by_name = cluster;
    by_name["tls-server-name"] = "localhost";
    auto wrong_name = cluster;
    wrong_name["tls-server-name"] = "alt.velor.test";
    const auto dir = test::make_temp_dir("velor-kube-ca");
    auto from_file = cluster;
    // Writes the inline CA as PEM to a file, so the CA-file case trusts exactly the same
    // authority.
    write_file(dir + "/ca.pem",
               *common::base64_decode(cluster["certificate-authority-data"].get<std::string>()));
    from_file.erase("certificate-authority-data");
    from_file["certificate-authority"] = dir + "/ca.pem";
    const std::vector<Case> cases{{"trusted", cluster, true},
                                  {"untrusted", untrusted, false},
                                  {"insecure", insecure, true},
                                  {"server name", by_name, true},
                                  {"wrong server name", wrong_name, false},
                                  {"CA file", from_file, true}};
    for (const auto& c : cases) {
        // Building succeeds in every case; trust is decided at the first request, where a failure
        // is classified as tls.
        auto client = testing::connect(testing::make_kubeconfig(c.cluster, user));
        ASSERT_TRUE(client.ok()) << c.name << ": " << testing::describe(client.error());
        auto version = testing::get_json(*client, "/version");
        EXPECT_EQ(version.ok(), c.reaches) << c.name;
        if (!version.ok()) {
            auto error = classify_cluster_error(version.error());
            EXPECT_EQ(error.code(), ErrorCode::tls) << c.name << ": " << version.error().text();
            EXPECT_EQ(error.message(), "The server certificate is not trusted (TLS).");
        }
    }
}

TEST(ClientTls, KubeconfigFaultsAreReportedWhenTheClientIsBuilt) {
    const auto user = testing::sim_admin_user_body();
    // Faults in the kubeconfig itself fail at build time: a malformed server name, a CA that is
    // not base64, a missing CA file, a certificate without its key and a cluster with no fields.
    auto bad_name = testing::sim_cluster_body();
    bad_name["tls-server-name"] = "not a name!";
    auto built = testing::connect(testing::make_kubeconfig(bad_name, user));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().code(), ErrorCode::tls);
    EXPECT_EQ(built.error().message(), "The kubeconfig's tls-server-name is not valid.");

    auto bad_ca = testing::sim_cluster_body();
    bad_ca["certificate-authority-data"] = "%%%";
    EXPECT_FALSE(testing::connect(testing::make_kubeconfig(bad_ca, user)).ok());
    auto missing_file = testing::sim_cluster_body();
    missing_file.erase("certificate-authority-data");
    missing_file["certificate-authority"] = "/nonexistent/ca.pem";
    EXPECT_FALSE(testing::connect(testing::make_kubeconfig(missing_file, user)).ok());
    auto half_pair = user;
    half_pair.erase("client-key-data");
    EXPECT_FALSE(
        testing::connect(testing::make_kubeconfig(testing::sim_cluster_body(), half_pair)).ok());
    EXPECT_FALSE(testing::connect(testing::make_kubeconfig(Json::object(), user)).ok());
}

// A plugin that logs each run and prints the token of the line numbered by its run count
// (the last line once runs outnumber them).
struct PluginScript {
    // Each instance gets its own folder, so the runs log starts empty for every test.
    std::string dir = test::make_temp_dir("velor-kube-exec");
    std::string runs() const { return dir + "/runs"; }

    // Run n prints token n, or the last token once runs outnumber tokens; with {stale, good}, run
    // 1 prints stale and runs 2 and 3 print good. A non-empty expiry adds expirationTimestamp to
    // the credential.
    Json exec(const std::vector<std::string>& tokens, const std::string& expiry = "") {
        std::string list;
        for (const auto& token : tokens)
            list += token + "\n";
        write_file(dir + "/tokens", list);
        const std::string expiration =
            expiry.empty() ? "" : ",\"expirationTimestamp\":\"" + expiry + "\"";
        write_file(dir + "/plugin",
                   "#!/bin/sh\n"
                   "echo \"$KUBERNETES_EXEC_INFO\" >> \"$RUNS\"\n"
                   "n=$(wc -l < \"$RUNS\")\n"
                   "t=$(sed -n \"${n}p\" \"" +
                       dir +
                       "/tokens\")\n"
                       "[ -n \"$t\" ] || t=$(tail -n 1 \"" +
                       dir +
                       "/tokens\")\n"
                       "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                       "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\"" +
                       expiration + "}}' \"$t\"\n",
                   true);
        // The RUNS variable reaches the plugin only through the exec env list, so the script's log
        // works only if the client passes that env on.
        return Json{{"apiVersion", "client.authentication.k8s.io/v1"},
                    {"command", dir + "/plugin"},
                    {"args", Json::array({"--flag"})},
                    {"env", Json::array({{{"name", "RUNS"}, {"value", runs()}}})}};
    }
    // Each run appends one line, so the line count is the number of plugin runs; a missing log
    // counts as zero.
    std::size_t run_count() const {
        std::ifstream in(runs());
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    }
};

TEST(ClientExec, PluginCredentialIsCachedAndRenewedAfterA401) {
    testing::clean_sim();
    auto user = sim_user("exec-user", "token");
    PluginScript plugin;
    // The stale token draws a 401; the client must rerun the plugin and repeat the request with
    // the good token it then gets.
    auto exec = plugin.exec({"stale-token", user["token"].get<std::string>()});
    auto client = testing::connect(
        testing::make_kubeconfig(testing::sim_cluster_body(), Json{{"exec", exec}}));
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(plugin.run_count(), 0u); // building the client runs nothing
    auto version = testing::get_json(*client, "/version");
    ASSERT_TRUE(version.ok()) << version.error().text();
    // One run for the stale token and one after the 401, while the simulator saw two /version
    // requests.
    EXPECT_EQ(plugin.run_count(), 2u);
    auto seen = requests_for("/version");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["status"], 401);
    EXPECT_EQ(seen[1]["user"], "exec-user");
    // The credential is kept for the next requests.
    ASSERT_TRUE(testing::get_json(*client, "/version").ok());
    EXPECT_EQ(plugin.run_count(), 2u);
    // The plugin learns how it is called.
    std::ifstream runs(plugin.runs());
    std::string first;
    std::getline(runs, first);
    EXPECT_EQ(Json::parse(first)["kind"], "ExecCredential");
    EXPECT_EQ(Json::parse(first)["spec"]["interactive"], false);
}

TEST(ClientExec, ExpiredCredentialIsRenewedBeforeUse) {
    auto user = sim_user("expiring-user", "token");
    PluginScript plugin;
    // The expiry is in the past, so the credential is renewed before each use: two requests give
    // two runs and no 401.
    auto exec = plugin.exec({user["token"].get<std::string>()}, "2000-01-01T00:00:00Z");
    auto client = testing::connect(
        testing::make_kubeconfig(testing::sim_cluster_body(), Json{{"exec", exec}}));
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(testing::get_json(*client, "/version").ok());
    ASSERT_TRUE(testing::get_json(*client, "/version").ok());
    EXPECT_EQ(plugin.run_count(), 2u);
}

// A plugin that prints the credential given to it.
std::string credential_plugin(const std::string& dir, const std::string& name, const Json& status) {
    const Json credential{{"apiVersion", "client.authentication.k8s.io/v1"},
                          {"kind", "ExecCredential"},
                          {"status", status}};
    // The script only prints the stored ExecCredential, so every run returns the same status.
    write_file(dir + "/" + name + ".json", credential.dump());
    write_file(dir + "/" + name, "#!/bin/sh\ncat \"" + dir + "/" + name + ".json\"\n", true);
    return dir + "/" + name;
}

TEST(ClientExec, PluginClientCertificateIsPresentedByTheConnection) {
    testing::clean_sim();
    auto user = sim_user("exec-cert-user", "cert");
    PluginScript plugin;
    const auto pem = [&](const char* member) {
        return *common::base64_decode(user["user"][member].get<std::string>());
    };
    // The plugin returns a client certificate and key instead of a token, and the connection must
    // present them.
    auto command = credential_plugin(plugin.dir, "cert-plugin",
                                     {{"clientCertificateData", pem("client-certificate-data")},
                                      {"clientKeyData", pem("client-key-data")}});
    auto client = testing::connect(testing::make_kubeconfig(
        testing::sim_cluster_body(), Json{{"exec", {{"command", command}}}}));
    ASSERT_TRUE(client.ok());
    for (int i = 0; i < 2; ++i) {
        auto version = testing::get_json(*client, "/version");
        ASSERT_TRUE(version.ok()) << version.error().text();
        EXPECT_EQ(last_request("/version")["user"], "exec-cert-user");
    }
    // Two requests and no more: the certificate is accepted at once and no 401 retry happens.
    EXPECT_EQ(requests_for("/version").size(), 2u);
}

TEST(ClientExec, PluginFailuresGetTheSignInProgramMessage) {
    PluginScript plugin;
    write_file(plugin.dir + "/failing", "#!/bin/sh\necho 'no login' >&2\nexit 3\n", true);
    write_file(plugin.dir + "/garbage", "#!/bin/sh\necho 'hello'\n", true);
    struct Case {
        Json exec;
        std::string detail_part;
    };
    // A missing command shows its install hint, a failing plugin its standard error, output that
    // is not JSON "no ExecCredential", and a certificate without a key "without its key".
    const std::vector<Case> cases{
        {{{"command", "velor-no-such-plugin"}, {"installHint", "Install it from the portal."}},
         "velor-no-such-plugin: Install it from the portal."},
        {{{"command", plugin.dir + "/failing"}}, "no login"},
        {{{"command", plugin.dir + "/garbage"}}, "no ExecCredential"},
        {{{"command", credential_plugin(plugin.dir, "half", {{"clientCertificateData", "x"}})}},
         "without its key"},
    };
    for (const auto& c : cases) {
        // Building succeeds because the plugin runs only at the first request, where each failure
        // becomes unauthorized with the sign-in program message.
        auto client = testing::connect(
            testing::make_kubeconfig(testing::sim_cluster_body(), Json{{"exec", c.exec}}));
        ASSERT_TRUE(client.ok());
        auto version = testing::get_json(*client, "/version");
        ASSERT_FALSE(version.ok());
        auto error = classify_cluster_error(version.error());
        EXPECT_EQ(error.code(), ErrorCode::unauthorized);
        EXPECT_EQ(error.message(), "The sign-in program in the kubeconfig failed.");
        EXPECT_THAT(*error.detail(), ::testing::HasSubstr(c.detail_part));
    }
}

} // namespace
} // namespace velor::kube
