// The inspection's reasons and warnings, driven by the small kubeconfigs in
// fixtures/kubeconfig/inspect, each read as a chosen file and as pasted text.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/yaml.hpp"
#include "kubeconfig/inspect.hpp"

namespace velor::kubeconfig {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

const fs::path fixtures = fs::path(VELOR_FIXTURES_DIR) / "kubeconfig" / "inspect";

std::string read_fixture(const std::string& name) {
    std::ifstream in(fixtures / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "usable <auth kind>" or "invalid: <reason>"; {dir} stands for the fixture folder.
struct ContextExpect {
    std::string name;
    std::string outcome;
    std::vector<std::string> warnings = {};
};

struct InspectCase {
    std::string file;
    bool pasted;
    std::string error; // the failure's message; empty when the inspection succeeds
    std::vector<ContextExpect> contexts = {};
};

std::string auth_label(const ContextAuth& auth) {
    switch (auth.kind) {
    case ContextAuth::Kind::token:
        return "token";
    case ContextAuth::Kind::client_certificate:
        return "clientCertificate";
    case ContextAuth::Kind::exec:
        return "exec " + auth.detail;
    case ContextAuth::Kind::auth_provider:
        return "authProvider " + auth.detail;
    case ContextAuth::Kind::basic:
        return "basic";
    case ContextAuth::Kind::none:
        return "none";
    }
    return "?";
}

std::string with_dir(std::string text) {
    auto at = text.find("{dir}");
    if (at != std::string::npos)
        text.replace(at, 5, fixtures.string());
    return text;
}

const std::string not_https = "The API server is not using HTTPS; traffic is not encrypted.";
const std::string no_tls = "TLS verification is disabled (insecure-skip-tls-verify).";
const std::string no_credentials = "No credentials in this context.";

const InspectCase cases[] = {
    {"token.yaml", true, "", {{"dev", "usable token"}}},
    {"bom.yaml", true, "", {{"dev", "usable token"}}},
    {"http-basic.yaml",
     true,
     "",
     {{"plain", "usable basic", {not_https, "Uses username/password (basic auth)."}}}},
    {"exec-insecure.yaml",
     false,
     "",
     {{"eks",
       "usable exec aws",
       {no_tls, "Signs in by running a local program: aws. It must be installed on this "
                "computer."}}}},
    {"exec-insecure.yaml",
     true,
     "",
     {{"eks", "invalid: runs the program \"aws\" to sign in; choose the kubeconfig file instead "
              "of pasting"}}},
    {"auth-provider.yaml",
     false,
     "",
     {{"gke",
       "usable authProvider gcp",
       {"Uses the deprecated auth-provider \"gcp\"; it may not work."}}}},
    {"auth-provider.yaml",
     true,
     "",
     {{"gke", "invalid: signs in through the \"gcp\" auth provider; choose the kubeconfig file "
              "instead of pasting"}}},
    {"references.yaml", false, "", {{"ref", "usable token"}}},
    {"references.yaml",
     true,
     "",
     {{"ref", "invalid: refers to the file \"files/ca.crt\"; choose the kubeconfig file instead "
              "of pasting, or embed the data"}}},
    {"reference-problems.yaml",
     false,
     "",
     {{"missing-ca", "invalid: cannot read referenced file \"{dir}/files/missing.crt\": No such "
                     "file or directory (os error 2)"},
      {"folder-ca", "invalid: cannot read referenced file \"{dir}/files\": not a regular file"},
      {"both-ca", "usable token"}}},
    {"reference-problems.yaml",
     true,
     "",
     {{"missing-ca", "invalid: refers to the file \"files/missing.crt\"; choose the kubeconfig "
                     "file instead of pasting, or embed the data"},
      {"folder-ca", "invalid: refers to the file \"files\"; choose the kubeconfig file instead of "
                    "pasting, or embed the data"},
      {"both-ca", "invalid: refers to the file \"files/ca.crt\"; choose the kubeconfig file "
                  "instead of pasting, or embed the data"}}},
    {"broken-contexts.yaml",
     true,
     "",
     {{"no-body", "invalid: context has no body"},
      {"unknown-cluster", "invalid: cluster \"nowhere\" is not defined"},
      {"unknown-user", "invalid: user \"nobody\" is not defined"},
      {"without-user", "invalid: user \"\" is not defined"},
      {"bodyless-cluster", "invalid: cluster has no body"},
      {"no-server", "invalid: cluster has no server URL"},
      {"invalid-server", "invalid: server URL \"https://exa mple.com\" is invalid"},
      {"bare-user", "usable none", {no_credentials}},
      {"good", "usable token"},
      {"good", "usable token"}}},
    {"no-credentials.yaml", true, "", {{"c", "usable none", {no_credentials}}}},
    {"multi-document.yaml", true, "", {{"first", "usable token"}, {"second", "usable token"}}},
    {"rancher.yaml",
     true,
     "",
     {{"rancher", "usable token"}, {"host-mark", "usable token"}, {"userinfo", "usable token"}}},
    {"blank.yaml", true, "The kubeconfig is empty."},
    {"comments.yaml", true, "The kubeconfig contains no contexts."},
    {"not-yaml.yaml", true, "This is not a valid kubeconfig (YAML could not be read)."},
    {"wrong-type.yaml", true, "This is not a valid kubeconfig (YAML could not be read)."},
    {"kind-mismatch.yaml", true, "This is not a valid kubeconfig (YAML could not be read)."},
};

class InspectFixture : public ::testing::TestWithParam<InspectCase> {};

TEST_P(InspectFixture, GivesEachContextItsReasonAndWarnings) {
    const auto& param = GetParam();
    std::optional<fs::path> folder;
    if (!param.pasted)
        folder = fixtures;
    auto inspection = inspect_kubeconfig(read_fixture(param.file), folder);
    if (!param.error.empty()) {
        ASSERT_FALSE(inspection.ok());
        EXPECT_EQ(inspection.error().code(), ErrorCode::kubeconfig_invalid);
        EXPECT_EQ(inspection.error().message(), param.error);
        EXPECT_EQ(inspection.error().hint(), std::string(kubeconfig_hint));
        return;
    }
    ASSERT_TRUE(inspection.ok()) << inspection.error().serialize_compact();
    std::vector<std::string> expected_usable, expected_invalid, got_usable, got_invalid;
    for (const auto& context : param.contexts) {
        std::string warnings;
        for (const auto& warning : context.warnings)
            warnings += " | " + warning;
        if (context.outcome.starts_with("usable "))
            expected_usable.push_back(context.name + " " + context.outcome.substr(7) + warnings);
        else
            expected_invalid.push_back(context.name + " " + with_dir(context.outcome.substr(9)));
    }
    for (const auto& usable : inspection->usable) {
        std::string warnings;
        for (const auto& warning : usable.summary.warnings)
            warnings += " | " + warning;
        got_usable.push_back(usable.summary.name + " " + auth_label(usable.summary.auth) +
                             warnings);
    }
    for (const auto& invalid : inspection->invalid)
        got_invalid.push_back(invalid.name + " " + invalid.reason);
    EXPECT_THAT(got_usable, ElementsAreArray(expected_usable));
    EXPECT_THAT(got_invalid, ElementsAreArray(expected_invalid));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InspectFixture, ::testing::ValuesIn(cases),
                         [](const auto& info) {
                             std::string name =
                                 info.param.file.substr(0, info.param.file.find('.'));
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name + (info.param.pasted ? "_pasted" : "_file");
                         });

const UsableContext& usable_named(const KubeconfigInspection& inspection, std::string_view name) {
    for (const auto& usable : inspection.usable)
        if (usable.summary.name == name)
            return usable;
    throw std::runtime_error("no usable context " + std::string(name));
}

TEST(Inspect, EmbedsReferencedFilesIntoTheSingleContextKubeconfig) {
    auto inspection = inspect_kubeconfig(read_fixture("references.yaml"), fixtures);
    ASSERT_TRUE(inspection.ok());
    const auto& usable = usable_named(*inspection, "ref");
    EXPECT_TRUE(usable.summary.has_ca_data);
    const auto& cluster = *usable.kubeconfig.cluster().body;
    const auto& user = *usable.kubeconfig.user().body;
    EXPECT_FALSE(cluster.contains("certificate-authority"));
    EXPECT_EQ(
        cluster["certificate-authority-data"],
        common::base64_encode("-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n"));
    EXPECT_EQ(user["client-certificate-data"], common::base64_encode("client-cert"));
    EXPECT_EQ(user["client-key-data"], common::base64_encode("client-key"));
    EXPECT_EQ(user["token"], "file-token"); // trimmed, line break gone
    for (auto key : {"client-certificate", "client-key", "tokenFile"})
        EXPECT_FALSE(user.contains(key)) << key;
}

TEST(Inspect, SignInProgramNamedByARelativePathIsAnchoredAtTheSourceFolder) {
    auto inspection = inspect_kubeconfig(read_fixture("exec-paths.yaml"), fixtures);
    ASSERT_TRUE(inspection.ok());
    const std::vector<std::pair<std::string, std::string>> cases{
        {"relative", (fixtures / "bin/sign-in").lexically_normal().string()},
        {"bare", "aws"},
        {"absolute", "/usr/local/bin/sign-in"},
    };
    for (const auto& [context, command] : cases) {
        const auto& user = *usable_named(*inspection, context).kubeconfig.user().body;
        EXPECT_EQ(user["exec"]["command"], command) << context;
    }
}

TEST(Inspect, SummaryShowsAddressesWithoutCredentialsWhileTheKubeconfigKeepsThem) {
    auto inspection = inspect_kubeconfig(read_fixture("rancher.yaml"), std::nullopt);
    ASSERT_TRUE(inspection.ok());
    const auto& rancher = usable_named(*inspection, "rancher").summary;
    EXPECT_TRUE(rancher.via_rancher);
    EXPECT_EQ(rancher.proxy_url, "http://proxy.example.com:3128/");
    EXPECT_FALSE(usable_named(*inspection, "host-mark").summary.via_rancher);
    const auto& userinfo = usable_named(*inspection, "userinfo");
    EXPECT_EQ(userinfo.summary.server, "https://api.example.com/");
    EXPECT_EQ((*userinfo.kubeconfig.cluster().body)["server"],
              "https://alice:pa55@API.Example.com:443");
    EXPECT_EQ((*usable_named(*inspection, "rancher").kubeconfig.cluster().body)["proxy-url"],
              "http://proxyuser:proxypass@proxy.example.com:3128");
}

TEST(Inspect, CurrentContextAndFirstDocumentWinAcrossDocuments) {
    auto broken = inspect_kubeconfig(read_fixture("broken-contexts.yaml"), std::nullopt);
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(broken->current_context, "no-such-context");
    auto multi = inspect_kubeconfig(read_fixture("multi-document.yaml"), std::nullopt);
    ASSERT_TRUE(multi.ok());
    EXPECT_EQ(multi->current_context, "first");
    EXPECT_EQ(usable_named(*multi, "second").summary.server, "https://first.example.com");
}

TEST(Inspect, SummaryJsonHasTheKeysInOrder) {
    auto inspection = inspect_kubeconfig(read_fixture("token.yaml"), std::nullopt);
    ASSERT_TRUE(inspection.ok());
    EXPECT_EQ(common::write_compact(summary_json(*inspection)),
              R"({"currentContext":"dev","contexts":[{"name":"dev","cluster":"dev-cluster",)"
              R"("user":"dev-user","server":"https://dev.example.com:6443","namespace":"apps",)"
              R"("auth":{"kind":"token"},"hasCaData":true,"insecureSkipTlsVerify":false,)"
              R"("proxyUrl":null,"viaRancher":false,"warnings":[]}],"invalid":[]})");
}

// A kubeconfig padded with a comment to exactly `size` bytes.
std::string padded_kubeconfig(std::size_t size) {
    std::string text = read_fixture("token.yaml") + "#";
    text.resize(size, 'x');
    return text;
}

TEST(Inspect, SizeLimitIsTwoMebibytesExactly) {
    auto at_limit = inspect_kubeconfig(padded_kubeconfig(kubeconfig_max_bytes), std::nullopt);
    EXPECT_TRUE(at_limit.ok()) << at_limit.error().serialize_compact();
    auto over = inspect_kubeconfig(padded_kubeconfig(kubeconfig_max_bytes + 1), std::nullopt);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "This file is too large to be a kubeconfig (over 2 MB).");
}

TEST(Inspect, ReaderErrorTextBecomesTheDetail) {
    auto inspection = inspect_kubeconfig(read_fixture("wrong-type.yaml"), std::nullopt);
    ASSERT_FALSE(inspection.ok());
    EXPECT_EQ(inspection.error().detail(),
              "invalid type: integer, expected a string at clusters[0].cluster.server");
}

} // namespace
} // namespace velor::kubeconfig
