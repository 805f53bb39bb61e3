// The kubeconfig model: documents merged as the Kubernetes client merges them, members this
// program does not know carried along, and single-context kubeconfigs that the real kubectl
// reads back unchanged.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "kubeconfig/inspect.hpp"
#include "kubeconfig/model.hpp"
#include "support/process.hpp"

namespace velor::kubeconfig {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path fixtures = fs::path(VELOR_FIXTURES_DIR) / "kubeconfig" / "inspect";

std::string read_fixture(const std::string& name) {
    std::ifstream in(fixtures / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KubeconfigModel, KeepsMembersItDoesNotRead) {
    auto file = read_kubeconfig(R"(
clusters:
- name: c
  cluster:
    server: https://c.example.com
    tls-server-name: inner.example.com
    extensions:
    - name: vendor
      extension: {region: eu}
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: kubelogin
      args: [get-token, --server-id, abc]
      env: [{name: AZURE, value: "1"}]
      interactiveMode: Never
      installHint: "install kubelogin"
contexts:
- name: ctx
  context: {cluster: c, user: u, namespace: ns}
)");
    ASSERT_TRUE(file.ok()) << file.reason();
    ASSERT_EQ(file->clusters.size(), 1u);
    const auto& cluster = *file->clusters[0].body;
    EXPECT_EQ(cluster["tls-server-name"], "inner.example.com");
    EXPECT_EQ(cluster["extensions"][0]["extension"]["region"], "eu");
    const auto& exec = (*file->users[0].body)["exec"];
    EXPECT_EQ(exec["interactiveMode"], "Never");
    EXPECT_EQ(exec["env"][0]["value"], "1");
    EXPECT_EQ(exec["installHint"], "install kubelogin");
}

TEST(KubeconfigModel, LaterDocumentsAddOnlyNewNames) {
    auto file = read_kubeconfig("clusters: [{name: a, cluster: {server: 'https://one'}}]\n"
                                "contexts: [{name: x, context: {cluster: a}},"
                                "           {name: x, context: {cluster: b}}]\n"
                                "---\n"
                                "current-context: x\n"
                                "clusters: [{name: a, cluster: {server: 'https://two'}},"
                                "           {name: b, cluster: {server: 'https://three'}}]\n"
                                "contexts: [{name: x, context: {cluster: c}}]\n");
    ASSERT_TRUE(file.ok()) << file.reason();
    ASSERT_EQ(file->clusters.size(), 2u);
    EXPECT_EQ((*file->clusters[0].body)["server"], "https://one");
    EXPECT_EQ(file->clusters[1].name, "b");
    // Duplicates within one document stay; the later document's x is dropped.
    ASSERT_EQ(file->contexts.size(), 2u);
    EXPECT_EQ(file->current_context, "x");
}

TEST(KubeconfigModel, RefusesBadShapesWithTheirPlace) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"just text", "invalid type: string, expected struct Kubeconfig"},
        {"clusters: {a: 1}", "invalid type: map, expected a sequence at clusters"},
        {"users: [{user: {}}]", "missing field `name` at users[0]"},
        {"contexts: [{name: a, context: []}]",
         "invalid type: sequence, expected a map at contexts[0].context"},
        {"clusters: [{name: a, cluster: {insecure-skip-tls-verify: 'yes please'}}]",
         "invalid type: string, expected a boolean at "
         "clusters[0].cluster.insecure-skip-tls-verify"},
        {"users: [{name: a, user: {exec: {command: 5}}}]",
         "invalid type: integer, expected a string at users[0].user.exec.command"},
        {"apiVersion: v1\n---\napiVersion: v2\n",
         "the documents disagree on `apiVersion`: \"v1\" and \"v2\""},
    };
    for (const auto& c : cases) {
        auto file = read_kubeconfig(c.text);
        ASSERT_FALSE(file.ok()) << c.text;
        EXPECT_EQ(file.reason(), c.reason) << c.text;
    }
}

// Every member we wrote is in kubectl's view with the same value; kubectl adds only its own
// defaults.
void expect_kubectl_keeps(const Json& view, const Json& ours, const std::string& path) {
    static const std::set<std::string> kubectl_defaults = {"preferences", "env",
                                                           "provideClusterInfo", "interactiveMode"};
    if (ours.is_object()) {
        ASSERT_TRUE(view.is_object()) << path;
        for (const auto& [key, value] : ours.items()) {
            ASSERT_TRUE(view.contains(key)) << path << "." << key << " lost";
            expect_kubectl_keeps(view[key], value, path + "." + key);
        }
        for (const auto& [key, value] : view.items())
            EXPECT_TRUE(ours.contains(key) || kubectl_defaults.contains(key))
                << path << "." << key << " added";
    } else if (ours.is_array()) {
        ASSERT_TRUE(view.is_array()) << path;
        ASSERT_EQ(view.size(), ours.size()) << path;
        for (std::size_t i = 0; i < ours.size(); ++i)
            expect_kubectl_keeps(view[i], ours[i], path + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(view, ours) << path;
    }
}

class KubectlReadsBack : public ::testing::TestWithParam<std::string> {};

TEST_P(KubectlReadsBack, WhatWeWrite) {
    if (!fs::exists("/usr/bin/kubectl"))
        GTEST_SKIP() << "kubectl is not installed";
    auto inspection = inspect_kubeconfig(read_fixture(GetParam()), fixtures);
    ASSERT_TRUE(inspection.ok()) << inspection.error().serialize_compact();
    auto folder = fs::temp_directory_path() / ("velor-kubectl-" + std::to_string(::getpid()));
    for (const auto& usable : inspection->usable) {
        auto text = write_kubeconfig_yaml(usable.kubeconfig);
        ASSERT_TRUE(text.ok());
        auto file = folder / "single.yaml";
        ASSERT_TRUE(common::write_file_atomic(file, *text).ok());
        auto [status, out] = test::run_capture({"/usr/bin/kubectl", "config", "view", "--raw", "-o",
                                                "json", "--kubeconfig", file.string()});
        ASSERT_EQ(status, 0) << *text;
        auto view = Json::parse(out);
        auto ours = Json::parse(usable.kubeconfig.document().dump());
        expect_kubectl_keeps(view, ours, usable.summary.name);
        EXPECT_EQ(view["current-context"], usable.summary.name);
        EXPECT_EQ(view["contexts"].size(), 1u);
    }
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KubectlReadsBack,
                         ::testing::Values("token.yaml", "exec-insecure.yaml", "references.yaml",
                                           "rancher.yaml", "broken-contexts.yaml",
                                           "auth-provider.yaml", "http-basic.yaml"),
                         [](const auto& info) {
                             std::string name = info.param.substr(0, info.param.find('.'));
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

TEST(KubeconfigModel, DocumentHoldsOneOfEachInTheKubeconfigOrder) {
    auto inspection = inspect_kubeconfig(read_fixture("broken-contexts.yaml"), std::nullopt);
    ASSERT_TRUE(inspection.ok());
    // The user entry "bare" has no body: written as an empty one.
    for (const auto& usable : inspection->usable) {
        if (usable.summary.name != "bare-user")
            continue;
        auto document = usable.kubeconfig.document();
        std::vector<std::string> keys;
        for (const auto& [key, value] : document.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"clusters", "users", "contexts",
                                                  "current-context", "kind", "apiVersion"}));
        EXPECT_EQ(document["users"][0].dump(), R"({"name":"bare","user":{}})");
        return;
    }
    FAIL() << "bare-user not usable";
}

} // namespace
} // namespace velor::kubeconfig
