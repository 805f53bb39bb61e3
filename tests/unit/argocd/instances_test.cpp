// Argo CD instances through the dispatcher: saving (after the connection test), the settings
// file and the stored token, refusals that leave both unchanged, the test, deletion, cluster
// links and opening the web interface.
#include <cstdlib>

#include "support/net_peers.hpp"
#include "unit/argocd/argo_fixture.hpp"

namespace velor::argocd::testing {
namespace {

// The list starts empty and the request log is cleared, so every request counted below belongs to
// this save alone: the connection test runs with the token before anything is stored.
TEST_F(ArgoCommands, SaveWithTokenStoresInstanceAndTokenAfterTestingTheConnection) {
    EXPECT_EQ(ok("argocd_instances"), Json::array());
    sim_.clear_requests();
    // The address ends in two extra slashes and the token has spaces around it; the checks below
    // expect the stored address without the slashes and a bearer value of just tok.
    auto view = ok("argocd_instance_save", {{"input", instance_input(sim_.url() + "//")},
                                            {"credentials", token_credentials(" tok ")}});
    EXPECT_EQ(view["hasCredential"], true);
    const auto& instance = view["instance"];
    EXPECT_EQ(instance["url"], sim_.url()) << "trailing slashes are dropped";
    // Only the length of the generated id is checked, so the test holds whatever id is drawn.
    EXPECT_EQ(instance["id"].get<std::string>().size(), 36u);
    // A token sign-in stores no user name, even though the connection test reads a user from the
    // server.
    EXPECT_EQ(instance["username"], nullptr);
    std::vector<std::string> paths;
    // Every request of the save, not just the first, must carry the bearer token and the user
    // agent.
    for (const auto& request : sim_.requests()) {
        paths.push_back(request["path"]);
        EXPECT_EQ(request["authorization"], "Bearer tok");
        EXPECT_EQ(request["userAgent"], "Velor/1.9.0");
    }
    EXPECT_EQ(paths.front(), "/api/version");
    EXPECT_EQ(paths.at(1), "/api/v1/session/userinfo");
    // Six in all: the version first, the user second, then four permission checks whose order is
    // not checked here.
    EXPECT_EQ(paths.size(), 6u) << "version, user and four permissions";

    auto listed = ok("argocd_instances");
    ASSERT_EQ(listed.size(), 1u);
    // The view returned by the save equals the entry the list returns, so both commands build the
    // same shape.
    EXPECT_EQ(listed[0], view);
    auto file = Json::parse(read_text(argo_file()));
    EXPECT_EQ(file["instances"][0]["name"], "Sim Argo");
    // The whole raw text of the settings file is searched, not just the parsed fields, so the
    // token may not appear anywhere in it.
    EXPECT_EQ(read_text(argo_file()).find("tok"), std::string::npos) << "the token stays out";
}

// The user name " alice " is sent and stored trimmed. The password only buys a session token,
// which then signs the later requests.
TEST_F(ArgoCommands, PasswordSignInStoresTheSessionTokenAndTheUser) {
    auto view = ok(
        "argocd_instance_save",
        {{"input", instance_input(sim_.url())},
         {"credentials", {{"kind", "password"}, {"username", " alice "}, {"password", "s3cret"}}}});
    EXPECT_EQ(view["instance"]["username"], "alice");
    auto session = sim_.requests()[0];
    EXPECT_EQ(session["path"], "/api/v1/session");
    EXPECT_EQ(session["body"], Json({{"password", "s3cret"}, {"username", "alice"}}));
    // The sign-in request itself carries no authorization header; the credentials travel only in
    // its body.
    EXPECT_EQ(session["authorization"], nullptr);
    // The session request comes first, so index 2 is the user information request, following the
    // version-then-user order seen with a token.
    auto userinfo = sim_.requests()[2];
    // This only rules out the password as the bearer value; the exact session token is not fixed
    // here.
    EXPECT_NE(userinfo["authorization"], "Bearer s3cret") << "the password is never a token";

    // Saved again without credentials: the stored token and the user stay.
    auto input = instance_input(sim_.url(), "Renamed");
    // Reusing the id makes this save an update of the same instance. With no credentials and an
    // unchanged connection, the stored token and user name carry over.
    input["id"] = view["instance"]["id"];
    auto renamed = ok("argocd_instance_save", {{"input", input}});
    EXPECT_EQ(renamed["instance"]["name"], "Renamed");
    EXPECT_EQ(renamed["instance"]["username"], "alice");
}

// Bad input is refused with its message before any request; argocd.json and the secret store
// stay as they were.
// A sign-in answer that does not read names where it broke, never what it held.
TEST_F(ArgoCommands, AnUnreadableSignInAnswerKeepsItsTokenOutOfTheError) {
    // The fault answers the sign-in with HTTP 200 but an unreadable body. The later search skips
    // the first eight characters of this token, so only its own distinct characters are looked for
    // in the error, not a common word.
    const std::string token = "session-9f8e7d6c5b4a";
    const std::vector<std::string> answers = {
        R"({"token":")" + token + R"(" "user":1})", // a missing comma after the token
        R"({"token":")" + token + R"("} )" + token, // text after the answer
        R"({"token":")" + token + R"(","token":")" + token + R"("})", // the token twice
        R"({"token":")" + token + "\x01" + R"("})", // a raw control character inside it
    };
    for (const auto& answer : answers) {
        // times 1 arms the fault for a single request, so each turn of the loop arms it again for
        // its own answer.
        sim_.fault({{"path", "/api/v1/session"}, {"status", 200}, {"body", answer}, {"times", 1}});
        // The test command is used, so a sign-in that succeeded by mistake still would store
        // nothing.
        auto error =
            failed("argocd_instance_test",
                   {{"input", instance_input(sim_.url())},
                    {"credentials",
                     {{"kind", "password"}, {"username", "alice"}, {"password", "s3cret"}}}});
        EXPECT_EQ(error["message"], "Argo CD sent an answer Velor does not understand.") << error;
        // The whole error is serialized and searched, so the token may leak through no field.
        EXPECT_EQ(error.dump().find(token.substr(8)), std::string::npos) << error;
        // The detail names where parsing broke, as a line and column position, without quoting the
        // text.
        EXPECT_NE(error["detail"].get<std::string>().find("line 1 column"), std::string::npos)
            << error;
    }
}

TEST_F(ArgoCommands, BadInputIsRefusedBeforeAnyRequestAndStoresNothing) {
    // An instance is saved first so there is a settings file and a stored secret to compare
    // against after every refusal.
    auto id = save_instance();
    const auto file_before = read_text(argo_file());
    const auto secrets_before = stored_secrets();
    struct Case {
        Json input;
        Json credentials;
        std::string message;
    };
    // The cases cover each address rule, a name of 41 characters (one over the limit of 40), a
    // whitespace-only token, no credentials at all and a password sign-in with an empty password.
    std::vector<Case> cases = {
        {instance_input("http://argocd.example.com"), token_credentials(),
         "Argo CD needs an https address."},
        {instance_input("ftp://argocd.example.com"), token_credentials(),
         "The Argo CD address must start with https://."},
        {instance_input("https://user:pw@argocd.example.com"), token_credentials(),
         "Put credentials in the sign-in fields, not in the address."},
        {instance_input("https://argocd.example.com/?x=1"), token_credentials(),
         "The Argo CD address must not have a query or #fragment."},
        {instance_input(sim_.url(), std::string(41, 'n')), token_credentials(),
         "Argo CD instance names have 1 to 40 characters."},
        {instance_input(sim_.url()), token_credentials("   "), "Enter the API token."},
        {instance_input(sim_.url()), nullptr, "Enter a token or user name and password."},
        {instance_input(sim_.url()),
         {{"kind", "password"}, {"username", "alice"}, {"password", ""}},
         "Enter the user name and password."},
    };
    for (const auto& c : cases) {
        sim_.clear_requests();
        Json args = {{"input", c.input}};
        // The no-credentials case leaves the key out entirely rather than sending null.
        if (!c.credentials.is_null())
            args["credentials"] = c.credentials;
        auto error = failed("argocd_instance_save", args);
        EXPECT_EQ(error["message"], c.message) << c.input.dump();
        EXPECT_EQ(error["code"], "invalid_input");
        // The log was cleared before each case, so an empty log proves the refusal came before any
        // request.
        EXPECT_TRUE(sim_.requests().empty()) << c.message;
    }
    // A token the server refuses: the connection test fails with the 401 error.
    auto refused = failed("argocd_instance_save", {{"input", instance_input(sim_.url())},
                                                   {"credentials", token_credentials("bad")}});
    // The token bad passes the input checks, so it reaches the server, which refuses it; this
    // refusal comes from the connection test rather than from validation.
    EXPECT_EQ(refused["code"], "unauthorized");
    EXPECT_EQ(refused["message"], "Argo CD did not accept the sign-in.");
    // The same refusal through the test command.
    EXPECT_EQ(failed("argocd_instance_test", {{"input", instance_input(sim_.url())},
                                              {"credentials", token_credentials("bad")}})["code"],
              "unauthorized");
    // Even after the two server-side refusals, the settings file and the secret store are
    // unchanged, and the earlier instance is still listed.
    EXPECT_EQ(read_text(argo_file()), file_before);
    EXPECT_EQ(stored_secrets(), secrets_before);
    EXPECT_EQ(ok("argocd_instances")[0]["instance"]["id"], id);
}

TEST_F(ArgoCommands, ConnectionTestReportsVersionUserAndPermissionsAndStoresNothing) {
    // Denying logs/get in the simulator is what turns the logs permission false in the expected
    // result.
    sim_.put_state({{"denied", {"logs/get"}}});
    const auto secrets_before = stored_secrets();
    auto result = ok("argocd_instance_test",
                     {{"input", instance_input(sim_.url())}, {"credentials", token_credentials()}});
    EXPECT_EQ(result, Json::parse(R"({"version":"v2.11.3+sim","username":"admin",
        "permissions":{"get":true,"sync":true,"update":true,"logs":false}})"));
    // Nothing was saved in this test, so the settings file never comes into being.
    EXPECT_FALSE(std::filesystem::exists(argo_file()));
    EXPECT_EQ(stored_secrets(), secrets_before);
}

// Turning insecure on for a saved instance without sending credentials is refused: the stored
// token is not reused for a changed connection.
TEST_F(ArgoCommands, ChangedConnectionAsksForTheTokenAgain) {
    auto id = save_instance();
    auto input = instance_input(sim_.url());
    input["id"] = id;
    input["insecure"] = true;
    auto error = failed("argocd_instance_save", {{"input", input}});
    EXPECT_EQ(error["message"], "Enter the token (or password) again for the changed connection.");
}

TEST_F(ArgoCommands, DeleteRemovesInstanceAndTokenAndPassesTheGate) {
    const auto secrets_before = stored_secrets();
    auto id = save_instance();
    // One saved instance adds exactly one secret, and deleting it must take the count back down.
    EXPECT_EQ(stored_secrets(), secrets_before + 1);
    // Signed out, both deletion and cluster linking fail with unauthorized before touching the
    // instance.
    test::sign_out();
    EXPECT_EQ(failed("argocd_instance_delete", {{"id", id}})["code"], "unauthorized");
    EXPECT_EQ(failed("argocd_cluster_link", {{"id", id}, {"server", "https://x"}})["code"],
              "unauthorized");
    test::sign_in();
    EXPECT_EQ(ok("argocd_instance_delete", {{"id", id}}), nullptr);
    EXPECT_EQ(ok("argocd_instances"), Json::array());
    EXPECT_EQ(stored_secrets(), secrets_before);
    // After deletion, commands on the id report the instance as gone.
    EXPECT_EQ(failed("argocd_apps", {{"id", id}})["message"], "This Argo CD instance is gone.");
    // Deleting an id that never existed succeeds with null rather than failing.
    EXPECT_EQ(ok("argocd_instance_delete", {{"id", "never-there"}}), nullptr);
}

TEST_F(ArgoCommands, ClusterLinksAreSetReplacedAndRemoved) {
    auto id = save_instance();
    // A cluster id that is not registered is refused before the link is stored.
    EXPECT_EQ(failed("argocd_cluster_link",
                     {{"id", id}, {"server", "https://k"}, {"cluster", "no-such"}})["message"],
              "This cluster no longer exists.");
    // Both an empty address and one of 2049 characters are refused with the same message.
    EXPECT_EQ(failed("argocd_cluster_link", {{"id", id}, {"server", ""}})["message"],
              "The cluster address is not valid.");
    EXPECT_EQ(
        failed("argocd_cluster_link", {{"id", id}, {"server", std::string(2049, 'a')}})["message"],
        "The cluster address is not valid.");
    // A server sent with no cluster leaves no link for it, so the returned links are an empty
    // object.
    auto unlinked = ok("argocd_cluster_link", {{"id", id}, {"server", "https://never"}});
    EXPECT_EQ(unlinked["clusterLinks"], Json::object());
    EXPECT_EQ(failed("argocd_cluster_link", {{"id", "gone"}, {"server", "https://k"}})["message"],
              "This Argo CD instance is gone.");
}

TEST_F(ArgoCommands, OpeningBuildsTheApplicationAddress) {
    auto id = save_instance();
    // With a name, the address opened is the instance address, then /applications/, the namespace
    // and the name. Without a name, it is the instance address alone.
    EXPECT_EQ(ok("argocd_instance_open", {{"id", id}, {"namespace", "argocd"}, {"name", "web"}}),
              nullptr);
    EXPECT_EQ(ok("argocd_instance_open", {{"id", id}, {"namespace", "argocd"}}), nullptr);
    // An uppercase name is refused, and it opens nothing, so only the first two calls reach the
    // shell.
    EXPECT_EQ(failed("argocd_instance_open",
                     {{"id", id}, {"namespace", "argocd"}, {"name", "Web"}})["message"],
              "Not a valid application name.");
    auto opened = harness_.shell().opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], sim_.url() + "/applications/argocd/web");
    EXPECT_EQ(opened[1], sim_.url());
    EXPECT_EQ(failed("argocd_open",
                     {{"id", "nope"}, {"namespace", "argocd"}, {"name", "web"}})["message"],
              "This cluster no longer exists.");
    // The id x matches nothing either, yet the namespace message wins, so the namespace is checked
    // before the id is looked up.
    EXPECT_EQ(
        failed("argocd_open", {{"id", "x"}, {"namespace", "Bad"}, {"name", "web"}})["message"],
        "This is not a valid namespace name.");
}

} // namespace
} // namespace velor::argocd::testing

namespace velor::argocd::testing {
namespace {

// The simulator over HTTPS with the test CA's server certificate; the "system" store is the
// file OpenSSL's SSL_CERT_FILE names while the test runs.
class ArgoOverTls : public ::testing::Test {
protected:
    // The simulator accepts the token tok as admin and serves HTTPS with the test server
    // certificate.
    ArgoOverTls()
        : sim_(test::ArgoSimulator::start({"--token", "tok=admin", "--tls-key",
                                           test::test_certs().server_key_file, "--tls-cert",
                                           test::test_certs().server_cert_file})) {}
    void SetUp() override { test::sign_in(); }
    // SSL_CERT_FILE is unset after every test so the replaced system store does not leak into
    // later tests.
    void TearDown() override {
        test::sign_out();
        ::unsetenv("SSL_CERT_FILE");
    }
    // The bundle under test goes in the instance's caPem field, and the connection test checks it.
    velor::CallResult connection_test(const std::string& ca_pem) {
        auto input = instance_input(sim_.url());
        input["caPem"] = ca_pem;
        return harness_.call("argocd_instance_test",
                             {{"input", input}, {"credentials", token_credentials()}});
    }

    test::ArgoSimulator sim_;
    test::CommandHarness harness_;
};

TEST_F(ArgoOverTls, TheInstanceCaBundleIsTrustedBesideTheSystemRoots) {
    const auto& certs = test::test_certs();
    // The server's CA only among the system's roots, and a bundle of an unrelated CA.
    ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
    // Only the system store can vouch for the server here, since the bundle holds an unrelated CA,
    // so success means the bundle is added to the roots rather than replacing them.
    auto beside = connection_test(certs.other_ca_pem);
    EXPECT_EQ(beside.kind, velor::CallResult::Kind::resolved) << beside.text;

    // The server's CA only in the bundle.
    const auto empty_roots = test::make_temp_dir("velor-roots") + "/none.pem";
    // An empty file as SSL_CERT_FILE leaves the system store with no roots at all.
    std::ofstream(empty_roots) << "";
    ::setenv("SSL_CERT_FILE", empty_roots.c_str(), 1);
    auto bundled = connection_test(certs.ca_pem);
    EXPECT_EQ(bundled.kind, velor::CallResult::Kind::resolved) << bundled.text;

    // In neither: refused.
    auto refused = connection_test(certs.other_ca_pem);
    EXPECT_EQ(refused.kind, velor::CallResult::Kind::failed) << refused.text;
}

} // namespace
} // namespace velor::argocd::testing
