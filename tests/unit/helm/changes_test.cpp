// Release changes through the dispatcher with the fake helm: what Helm is given (arguments,
// kubeconfig, values, stored chart, environment), the change guard, the audit entries, and
// the checks that refuse a change before Helm runs.
#include "unit/helm/helm_fixture.hpp"

#include <cstdlib>

#include "audit/change_hash.hpp"
#include "net/shared_client.hpp"

namespace velor::helm_test {
namespace {

// Adds a repository config listing one repository, stable, so install requests naming that
// repository pass the configured-repository check; the base SetUp runs before harness_ paths are
// used, and TearDown clears the environment before the base tears down.
class HelmChanges : public HelmCommands {
protected:
    void SetUp() override {
        HelmCommands::SetUp();
        // The repository file and cache sit under the harness root; the HELM_REPOSITORY_*
        // variables point to them and are unset in TearDown so later tests do not inherit these
        // paths.
        repo_config_ = harness_.root() / "helm-config" / "repositories.yaml";
        write_text(repo_config_,
                   "repositories:\n- name: stable\n  url: https://charts.test/stable\n");
        ::setenv("HELM_REPOSITORY_CONFIG", repo_config_.c_str(), 1);
        ::setenv("HELM_REPOSITORY_CACHE", (harness_.root() / "helm-cache").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("HELM_REPOSITORY_CONFIG");
        ::unsetenv("HELM_REPOSITORY_CACHE");
        HelmCommands::TearDown();
    }
    // Builds a valid helm_install request for release shop from stable/web 1.2.3; tests change one
    // key to hit a single check. confirmation is set only when given, so an absent key and an
    // empty string stay distinct.
    Json install_args(bool dry_run, std::optional<std::string> confirmation = std::nullopt) {
        Json args{{"id", id_},          {"namespace", ns_},        {"name", "shop"},
                  {"repo", "stable"},   {"chart", "web"},          {"version", "1.2.3"},
                  {"values", "a: 1\n"}, {"createNamespace", true}, {"dryRun", dry_run}};
        if (confirmation)
            args["confirmation"] = *confirmation;
        return args;
    }
    // Keeps only HelmRelease audit entries in this test's namespace, in the order audit_entries
    // returns them.
    std::vector<Json> helm_entries() {
        std::vector<Json> found;
        for (const auto& entry : audit_entries())
            if (entry["kind"] == "HelmRelease" && entry["namespace"] == ns_)
                found.push_back(entry);
        return found;
    }

    fs::path repo_config_;
};

// Dry-run output whose manifest holds a Secret with a data value, followed by notes; used to check
// that the value is masked and that only the header lines come back as output.
const std::string dry_output =
    "NAME: shop\nSTATUS: pending-install\nHOOKS:\n---\nhook\n"
    "MANIFEST:\n---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n"
    "data:\n  token: dG9rZW4=\n\nNOTES:\nhello\n";

TEST_F(HelmChanges, InstallRunsHelmWithItsArgumentsKubeconfigAndValuesAndIsAudited) {
    helm_->answer("NAME: shop\nSTATUS: deployed\nMANIFEST:\nkind: X\n");
    auto result = ok("helm_install", install_args(false));
    // The output stops before MANIFEST, and a real install returns a null manifest.
    EXPECT_EQ(result, (Json{{"output", "NAME: shop\nSTATUS: deployed"}, {"manifest", nullptr}}));
    ASSERT_EQ(helm_->runs(), 1);
    auto args = helm_->args(1);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "--kubeconfig");
    // The first two arguments are the kubeconfig flag and its temporary path, which differs per
    // run, so only the rest is compared exactly.
    std::vector<std::string> rest(args.begin() + 2, args.end());
    // The fake helm records its working folder as the first line of work.path; the expected values
    // file path is built from it.
    const auto work = helm_->file(1, "work.path");
    const std::string work_dir = work.substr(0, work.find('\n'));
    // Every change carries a five-minute timeout, and the values go through a file in the work
    // folder, not on the command line.
    EXPECT_EQ(rest,
              (std::vector<std::string>{"install", "shop", "stable/web", "--version", "1.2.3",
                                        "--namespace", ns_, "--values", work_dir + "/values.yaml",
                                        "--create-namespace", "--timeout", "5m0s"}));
    EXPECT_EQ(helm_->file(1, "values"), "a: 1\n");
    EXPECT_NE(helm_->file(1, "kubeconfig").find("current-context"), std::string::npos);
    // As recorded by the fake helm while it ran, the kubeconfig copy is owner read-write only and
    // the work folder owner-only.
    EXPECT_EQ(helm_->file(1, "kubeconfig.mode"), "600\n");
    EXPECT_EQ(helm_->file(1, "work.mode"), "700\n");
    EXPECT_EQ(helm_->env(1, "HELM_DRIVER"), "secret");
    // The work folder is gone once the run has ended.
    EXPECT_FALSE(fs::exists(work_dir));

    // A real install writes one audit entry with action helm-install and a null error on success.
    auto entries = helm_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action"], "helm-install");
    EXPECT_EQ(entries[0]["name"], "shop");
    EXPECT_EQ(entries[0]["error"], nullptr);
}

TEST_F(HelmChanges, DryRunGivesTheMaskedManifestAndIsNotAudited) {
    helm_->answer(dry_output);
    auto result = ok("helm_install", install_args(true));
    // Output keeps only the lines before HOOKS; the manifest is masked so the Secret value is
    // missing and a REDACTED marker appears. Dry runs ask for a server-side dry run and write no
    // audit entry.
    EXPECT_EQ(result["output"], "NAME: shop\nSTATUS: pending-install");
    const auto manifest = result["manifest"].get<std::string>();
    EXPECT_EQ(manifest.find("dG9rZW4="), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("REDACTED"), std::string::npos);
    EXPECT_EQ(manifest.back(), '\n');
    EXPECT_EQ(helm_->args(1).back(), "--dry-run=server");
    EXPECT_TRUE(helm_entries().empty());
}

// Helm's output is kept to its first MiB; when that cut falls inside a Secret, the rest of it
// does not read as YAML and must not come back as it was.
TEST_F(HelmChanges, ADryRunManifestCutShortInsideASecretLeavesTheSecretOut) {
    // 64 KiB of Secret text after a ConfigMap filler of 1 MiB minus 32 KiB (1015808 bytes) means
    // the 1 MiB cut lands partway through the token value.
    std::string words;
    while (words.size() < 64 * 1024)
        words += "plain secret words ";
    const std::string output =
        "NAME: shop\nSTATUS: pending-install\nMANIFEST:\n---\napiVersion: v1\nkind: ConfigMap\n"
        "metadata:\n  name: big\ndata:\n  filler: " +
        std::string(1024 * 1024 - 32 * 1024, 'x') +
        "\n---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: s\nstringData:\n  token: \"" +
        words + "\"\n\nNOTES:\nhello\n";
    helm_->answer(output);
    auto result = ok("helm_install", install_args(true));
    const auto manifest = result["manifest"].get<std::string>();
    // No token text may survive, a marker comment after a document separator replaces the Secret,
    // and the earlier ConfigMap is still returned.
    EXPECT_EQ(manifest.find("plain secret words"), std::string::npos) << manifest.substr(0, 300);
    EXPECT_NE(manifest.find("\n---\n# A Secret was left out (it could not be masked)."),
              std::string::npos);
    EXPECT_NE(manifest.find("name: big"), std::string::npos) << "the ConfigMap stays";
}

TEST_F(HelmChanges, GuardRefusesBeforeHelmAndARefusedRealChangeIsAudited) {
    // With confirmation required, a dry run still reaches Helm, but a real change without
    // confirmation is refused before Helm starts and leaves one forbidden audit entry.
    protect("test", true);
    // A dry run needs no confirmation; a real change does.
    helm_->answer(dry_output);
    ok("helm_install", install_args(true));
    auto refused = failed("helm_install", install_args(false));
    EXPECT_EQ(refused["message"], "Changes on this cluster need confirmation.");
    EXPECT_EQ(helm_->runs(), 1);
    auto entries = helm_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["error"], "forbidden");
    // Any confirmation is enough outside prod.
    helm_->answer("done");
    // An empty confirmation is accepted outside prod: only its presence is checked here, not its
    // text.
    ok("helm_install", install_args(false, ""));
    EXPECT_EQ(helm_->runs(), 2);

    // A read-only cluster refuses even a dry run, and Helm is not started.
    protect("test", false, true);
    EXPECT_EQ(failed("helm_install", install_args(true))["message"],
              "This cluster is opened read-only.");
    EXPECT_EQ(helm_->runs(), 2);
}

TEST_F(HelmChanges, AnUnwritableAuditLogRefusesARealChangeBeforeTheGuardsRefusal) {
    protect("test", true);
    const auto audit = harness_.folders().velor_roaming() / "audit";
    // A plain file where the audit folder belongs makes audit writes fail; the real change is
    // refused with the audit message, ahead of the confirmation refusal, and Helm never runs.
    fs::remove_all(audit);
    write_text(audit, "a file where the audit folder belongs");
    auto refused = failed("helm_install", install_args(false));
    EXPECT_EQ(refused["message"], "The audit log could not be written.");
    EXPECT_EQ(helm_->runs(), 0);
    helm_->answer(dry_output);
    // Dry runs write no audit entry, so one still succeeds with the audit log unwritable.
    ok("helm_install", install_args(true)); // dry runs are not audited
    // The blocking file is removed so later audit writes in the same harness can succeed.
    fs::remove(audit);
}

TEST_F(HelmChanges, HelmFailureIsTheErrorLineAndIsAudited) {
    // The fake helm exits with status 1. The message is the first stderr line, trimmed, with the
    // repeated Error: prefixes turned into one Helm: prefix and later lines dropped; the failure
    // maps to invalid_input and is audited with that code.
    helm_->answer("", "  Error: Error: INSTALLATION FAILED: cannot re-use a name\nmore\n", 1);
    auto error = failed("helm_install", install_args(false));
    EXPECT_EQ(error["code"], "invalid_input");
    EXPECT_EQ(error["message"], "Helm: INSTALLATION FAILED: cannot re-use a name");
    EXPECT_EQ(helm_entries().at(0)["error"], "invalid_input");
}

// Each case breaks one field of an otherwise valid real install; all must be refused before Helm
// runs and before any audit entry is written.
TEST_F(HelmChanges, InstallChecksRefuseBeforeAnythingRuns) {
    struct Case {
        const char* key;
        Json value;
        const char* message;
    };
    // Release names allow at most 53 characters, so 54 fails here and 53 passes below; uppercase
    // and a leading hyphen are rejected too.
    const std::vector<Case> cases{
        {"name", "Shop", "This is not a valid release name."},
        {"name", "-shop", "This is not a valid release name."},
        {"name", std::string(54, 'a'), "This is not a valid release name."},
        {"namespace", "Bad_NS", "This is not a valid namespace name."},
        {"chart", "we b", "This is not a valid chart name."},
        {"version", "-1", "This is not a valid chart version."},
        {"values", "- a\n- b\n", "Values must be a YAML mapping (key: value)."},
        {"values", "a: [\n", "The values are not valid YAML."},
        {"repo", "other", "This Helm repository is not configured."},
    };
    for (const auto& c : cases) {
        auto args = install_args(false);
        args[c.key] = c.value;
        EXPECT_EQ(failed("helm_install", args)["message"], c.message) << c.key << " " << c.value;
    }
    EXPECT_EQ(helm_->runs(), 0);
    EXPECT_TRUE(helm_entries().empty());
    // The boundary request: a 53-character name and values of ~, which is YAML null, are both
    // accepted instead of failing the mapping check.
    auto longest = install_args(true);
    longest["name"] = std::string(53, 'a');
    longest["values"] = "~\n";
    ok("helm_install", longest);
}

TEST_F(HelmChanges, UpgradeWritesTheStoredChartAndRecordsTheRevisionItCameFrom) {
    // plant_web stores release web with its chart; the upgrade rebuilds that stored chart in the
    // work folder and points Helm at it instead of a repository reference.
    plant_web();
    helm_->answer("Release \"web\" has been upgraded.\n");
    auto result = ok("helm_upgrade", {{"id", id_},
                                      {"namespace", ns_},
                                      {"name", "web"},
                                      {"values", "replicas: 5\n"},
                                      {"dryRun", false}});
    EXPECT_EQ(result["output"], "Release \"web\" has been upgraded.");
    auto args = helm_->args(1);
    std::vector<std::string> rest(args.begin() + 2, args.end());
    const auto work = helm_->file(1, "work.path");
    const std::string work_dir = work.substr(0, work.find('\n'));
    // --reset-values makes Helm use only the given values file, not a merge with the release's
    // previous values.
    EXPECT_EQ(rest, (std::vector<std::string>{"upgrade", "web", work_dir + "/chart", "--namespace",
                                              ns_, "--values", work_dir + "/values.yaml",
                                              "--reset-values", "--timeout", "5m0s"}));
    EXPECT_NE(helm_->file(1, "chart/Chart.yaml").find("name: web"), std::string::npos);
    EXPECT_EQ(helm_->file(1, "chart/templates/deploy.yaml"), "kind: Deployment\n");
    EXPECT_NE(helm_->file(1, "chart/values.yaml").find("image: nginx"), std::string::npos);
    EXPECT_EQ(helm_->file(1, "values"), "replicas: 5\n");
    auto entries = helm_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action"], "helm-upgrade");
    // The change hash covers the new values plus the revision and chart version the upgrade
    // started from, here revision 2 and 1.2.2 from plant_web.
    EXPECT_EQ(
        entries[0]["changeHash"],
        audit::change_hash(Json{{"values", "replicas: 5\n"}, {"from", 2}, {"version", "1.2.2"}}));
}

TEST_F(HelmChanges, UpgradeRefusesAStoredChartWithAnUnsafeFileName) {
    // A stored chart file named with ../ would be written outside the work folder, so the upgrade
    // is refused before Helm runs and the refusal is audited as invalid_input.
    auto document = release_document(ns_, "evil", 1, "deployed");
    document["chart"]["templates"] =
        Json::array({{{"name", "../../outside"}, {"data", common::base64_encode("x")}}});
    plant(document);
    auto error = failed(
        "helm_upgrade",
        {{"id", id_}, {"namespace", ns_}, {"name", "evil"}, {"values", ""}, {"dryRun", false}});
    EXPECT_EQ(error["message"], "A chart file has an unsafe name.");
    EXPECT_EQ(helm_->runs(), 0);
    EXPECT_EQ(helm_entries().at(0)["error"], "invalid_input");
}

TEST_F(HelmChanges, UpgradeToARepositoryVersionTheIndexDoesNotListIsRefused) {
    plant_web();
    // With a target, the upgrade checks the cached index file named after the repository; 9.9.9 is
    // not listed and is refused with a refresh hint, while 1.3.0 is listed and goes ahead.
    write_text(harness_.root() / "helm-cache" / "stable-index.yaml",
               "apiVersion: v1\nentries:\n  web:\n  - version: 1.3.0\n");
    Json args{{"id", id_},      {"namespace", ns_},
              {"name", "web"},  {"values", ""},
              {"dryRun", true}, {"target", {{"repo", "stable"}, {"version", "9.9.9"}}}};
    auto error = failed("helm_upgrade", args);
    EXPECT_EQ(error["message"], "web 9.9.9 is not in the repository stable.");
    EXPECT_EQ(error["hint"], "Refresh the Helm Charts page, then try again.");
    args["target"]["version"] = "1.3.0";
    helm_->answer("ok");
    ok("helm_upgrade", args);
    // Indices count the two kubeconfig arguments: index 4 is the repository chart reference and
    // index 6 the version following --version.
    auto sent = helm_->args(1);
    EXPECT_EQ(sent[4], "stable/web");
    EXPECT_EQ(sent[6], "1.3.0");
}

TEST_F(HelmChanges, UninstallAndRollbackReadTheReleaseFirstAndCheckTheRevision) {
    // Revision 5 is the current one and 2 was never stored, so both are refused; 4 is a kept
    // earlier revision and is rolled back to.
    plant(release_document(ns_, "web", 3, "superseded"));
    plant(release_document(ns_, "web", 4, "superseded"));
    plant(release_document(ns_, "web", 5, "deployed"));
    for (int revision : {5, 2})
        EXPECT_EQ(failed("helm_rollback", {{"id", id_},
                                           {"namespace", ns_},
                                           {"name", "web"},
                                           {"revision", revision},
                                           {"dryRun", false}})["message"],
                  "Revision " + std::to_string(revision) +
                      " cannot be rolled back to: it is the current one or no longer kept.");
    helm_->answer("Rollback was a success!\n");
    ok("helm_rollback",
       {{"id", id_}, {"namespace", ns_}, {"name", "web"}, {"revision", 4}, {"dryRun", false}});
    auto args = helm_->args(1);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
              (std::vector<std::string>{"rollback", "web", "4", "--namespace", ns_, "--timeout",
                                        "5m0s"}));
    helm_->answer("release \"web\" uninstalled\n");
    auto removed = ok("helm_uninstall", {{"id", id_}, {"namespace", ns_}, {"name", "web"}});
    EXPECT_EQ(removed, (Json{{"output", "release \"web\" uninstalled"}, {"manifest", nullptr}}));
    // The uninstall entry comes first, ahead of the earlier rollback; it is hashed over the
    // revision it removed, the rollback over its target revision.
    auto entries = helm_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["action"], "helm-uninstall");
    EXPECT_EQ(entries[0]["changeHash"], audit::change_hash(Json{{"uninstall", 5}}));
    EXPECT_EQ(entries[1]["changeHash"], audit::change_hash(Json{{"revision", 4}}));
    // A release with no stored revision is reported as gone, while a name with a dot fails the
    // name check.
    EXPECT_EQ(
        failed("helm_uninstall", {{"id", id_}, {"namespace", ns_}, {"name", "gone"}})["message"],
        "This Helm release no longer exists.");
    EXPECT_EQ(
        failed("helm_uninstall", {{"id", id_}, {"namespace", ns_}, {"name", "a.b"}})["message"],
        "This is not a valid release name.");
}

TEST_F(HelmChanges, ProdNeedsTheTypedClusterNameAndTheProxyReachesHelm) {
    plant_web();
    // On prod the confirmation must be the cluster name: sim is refused and the refusal records
    // the prod environment, while "  Sim " is accepted, so surrounding spaces are trimmed but case
    // matters.
    protect("prod", true);
    Json upgrade{
        {"id", id_}, {"namespace", ns_}, {"name", "web"}, {"values", ""}, {"dryRun", false}};
    upgrade["confirmation"] = "sim";
    EXPECT_EQ(failed("helm_upgrade", upgrade)["message"],
              "Type the cluster name to confirm a change on PROD.");
    EXPECT_EQ(helm_->runs(), 0);
    EXPECT_EQ(helm_entries().at(0)["error"], "forbidden");
    EXPECT_EQ(helm_entries().at(0)["environment"], "prod");

    // The current proxy is passed to Helm as both HTTPS_PROXY and HTTP_PROXY; it is cleared after
    // the call so other tests see no proxy.
    net::set_current_proxy("http://proxy.test:3128");
    upgrade["confirmation"] = "  Sim ";
    helm_->answer("ok");
    ok("helm_upgrade", upgrade);
    net::set_current_proxy(std::nullopt);
    EXPECT_EQ(helm_->env(1, "HTTPS_PROXY"), "http://proxy.test:3128");
    EXPECT_EQ(helm_->env(1, "HTTP_PROXY"), "http://proxy.test:3128");
}

} // namespace
} // namespace velor::helm_test
