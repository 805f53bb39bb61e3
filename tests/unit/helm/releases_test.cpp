// The release views through the dispatcher against the simulator: releases planted in Helm's
// storage format, several revisions deep, with a superseded and an undecodable one.
#include "unit/helm/helm_fixture.hpp"

#include "kube/helm.hpp"

namespace velor::helm_test {
namespace {

class HelmReleases : public HelmCommands {};

TEST_F(HelmReleases, ListsTheNewestRevisionOfEachReleaseAndKeepsGoingPastOneThatDoesNotDecode) {
    plant_web();
    plant(release_document(ns_, "api", 7, "deployed"));
    plant_raw("broken", 3, "not base64 at all!");
    plant_raw("broken-gzip", 1, common::base64_encode("\x1f\x8b garbage"));
    // Secrets Helm did not write, or whose labels do not read, are not releases.
    auto stray = release_secret(ns_, "stray", 1, helm_payload(release_document(ns_, "s", 1, "x")));
    stray["metadata"]["labels"]["version"] = "abc";
    sim_.seed(stray);

    auto listed = ok("helm_releases", {{"id", id_}, {"namespaces", {ns_}}});
    ASSERT_EQ(listed.size(), 4u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "api");
    EXPECT_EQ(listed[1]["name"], "broken");
    EXPECT_EQ(listed[1]["status"], "unknown");
    EXPECT_EQ(listed[1]["revision"], 3);
    EXPECT_EQ(listed[1]["description"], "This Helm release could not be read.");
    EXPECT_EQ(listed[1]["firstDeployed"], nullptr);
    EXPECT_EQ(listed[2]["name"], "broken-gzip");
    EXPECT_EQ(listed[2]["status"], "unknown");

    const auto& web = listed[3];
    EXPECT_EQ(web["revision"], 2);
    EXPECT_EQ(web["status"], "deployed");
    EXPECT_EQ(web["chart"], "web");
    EXPECT_EQ(web["chartVersion"], "1.2.2");
    EXPECT_EQ(web["appVersion"], "2.0");
    EXPECT_EQ(web["firstDeployed"], "2024-01-01T00:00:00Z");
    // Only the workloads of the manifest, with the namespace they name or the release's.
    ASSERT_EQ(web["workloads"].size(), 1u);
    EXPECT_EQ(web["workloads"][0], (Json{{"apiVersion", "apps/v1"},
                                         {"kind", "Deployment"},
                                         {"name", "web"},
                                         {"namespace", "other"}}));
    std::vector<std::string> keys;
    for (auto it = web.begin(); it != web.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 11u);
}

TEST_F(HelmReleases, OtherSubsystemsListReleasesWithAClientAndSeeWhichDidNotDecode) {
    plant_web();
    plant_raw("broken", 1, "!!");
    auto listed = kube::testing::run_async(
        kube::list_helm_releases(kube::testing::admin_client(), {ns_}));
    ASSERT_TRUE(listed.ok()) << listed.error().serialize_compact();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_FALSE((*listed)[0].decoded);
    EXPECT_TRUE((*listed)[1].decoded);
    EXPECT_EQ((*listed)[1].chart, "web");
}

TEST_F(HelmReleases, SecondListingReadsOnlyTheMetadataUntilAReleaseChanges) {
    plant_web();
    plant(release_document(ns_, "api", 1, "deployed"));
    ok("helm_releases", {{"id", id_}, {"namespaces", {ns_}}});
    auto secret_gets = [&] {
        std::size_t gets = 0;
        for (const auto& request : sim_.requests())
            if (request["path"].get<std::string>().find("/secrets/sh.helm.release") !=
                std::string::npos)
                ++gets;
        return gets;
    };
    sim_.clear_requests();
    ok("helm_releases", {{"id", id_}, {"namespaces", {ns_}}});
    EXPECT_EQ(secret_gets(), 0u);

    plant(release_document(ns_, "api", 2, "deployed"));
    sim_.clear_requests();
    auto listed = ok("helm_releases", {{"id", id_}, {"namespaces", {ns_}}});
    EXPECT_EQ(secret_gets(), 1u);
    EXPECT_EQ(listed[0]["revision"], 2);
}

TEST_F(HelmReleases, ListingChecksNamespacesBeforeConnecting) {
    Json many = Json::array();
    for (int i = 0; i < 51; ++i)
        many.push_back("ns" + std::to_string(i));
    EXPECT_EQ(failed("helm_releases", {{"id", id_}, {"namespaces", many}})["message"],
              "Choose at most 50 namespaces at once.");
    auto all = ok("helm_releases", {{"id", id_}, {"namespaces", Json::array()}});
    EXPECT_TRUE(all.is_array());
}

TEST_F(HelmReleases, ReleaseShowsHistoryValuesAndMasksSecretsInTheManifest) {
    plant_web();
    plant_raw("web", 3, "%%%"); // a newer revision that does not decode ends the read
    auto damaged = failed("helm_release", {{"id", id_}, {"namespace", ns_}, {"name", "web"}});
    EXPECT_EQ(damaged["message"], "This Helm release could not be read.");

    const std::string name = "site";
    plant(release_document(ns_, name, 1, "superseded", web_manifest));
    plant_raw(name, 2, "not-a-release");
    plant(release_document(ns_, name, 3, "deployed", web_manifest,
                           Json{{"b", 1}, {"a", {{"token", "Bearer abc.def.ghi"}}}},
                           Json{{"a", {{"keep", true}}}, {"z", 0}}));
    auto shown = ok("helm_release", {{"id", id_}, {"namespace", ns_}, {"name", name}});
    EXPECT_EQ(shown["release"]["revision"], 3);
    EXPECT_EQ(shown["notes"], "Thanks for installing site");
    // Keys sorted; chart defaults merged under the user's values.
    EXPECT_EQ(shown["userValues"].get<std::string>().find("a:"), 0u) << shown["userValues"];
    EXPECT_NE(shown["allValues"].get<std::string>().find("keep: true"), std::string::npos);
    EXPECT_NE(shown["allValues"].get<std::string>().find("z: 0"), std::string::npos);
    const auto manifest = shown["manifest"].get<std::string>();
    EXPECT_EQ(manifest.find("c2VjcmV0"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("[REDACTED]"), std::string::npos);
    EXPECT_NE(manifest.find("# Source: web/templates/deploy.yaml"), std::string::npos);
    ASSERT_EQ(shown["resources"].size(), 3u);
    EXPECT_EQ(shown["resources"][0]["namespace"], ns_);
    ASSERT_EQ(shown["history"].size(), 3u);
    EXPECT_EQ(shown["history"][0]["revision"], 3);
    EXPECT_EQ(shown["history"][1]["status"], "unknown");
    EXPECT_EQ(shown["history"][2]["status"], "superseded");
}

TEST_F(HelmReleases, HistoryStopsAtFiftyRevisions) {
    for (int revision = 1; revision <= 55; ++revision)
        plant(release_document(ns_, "long", revision, revision == 55 ? "deployed" : "superseded"));
    auto shown = ok("helm_release", {{"id", id_}, {"namespace", ns_}, {"name", "long"}});
    ASSERT_EQ(shown["history"].size(), 50u);
    EXPECT_EQ(shown["history"][0]["revision"], 55);
    EXPECT_EQ(shown["history"][49]["revision"], 6);
}

TEST_F(HelmReleases, RevisionAndErrorsForMissingReleasesAndBadNames) {
    plant_web();
    auto revision =
        ok("helm_revision", {{"id", id_}, {"namespace", ns_}, {"name", "web"}, {"revision", 1}});
    EXPECT_EQ(revision["revision"], 1);
    EXPECT_EQ(revision["userValues"], "");
    EXPECT_EQ(revision["manifest"].get<std::string>().find("c2VjcmV0"), std::string::npos);

    auto pruned = failed("helm_revision",
                         {{"id", id_}, {"namespace", ns_}, {"name", "web"}, {"revision", 9}});
    EXPECT_EQ(pruned["code"], "not_found");
    EXPECT_EQ(pruned["message"], "Revision 9 is no longer kept by Helm.");
    EXPECT_EQ(
        failed("helm_release", {{"id", id_}, {"namespace", ns_}, {"name", "gone"}})["message"],
        "This Helm release no longer exists.");
    for (const char* bad : {"a/b", "a b"})
        EXPECT_EQ(
            failed("helm_release", {{"id", id_}, {"namespace", ns_}, {"name", bad}})["message"],
            "This is not a valid object name.");
}

TEST_F(HelmReleases, ExportSavesTheChosenTextMaskedUnderItsRevisionName) {
    plant_web();
    auto target = harness_.root() / "saved.yaml";
    harness_.shell().script_dialog(DialogAnswer{DialogAnswer::Kind::chosen, target, ""});
    auto saved =
        ok("helm_export", {{"id", id_}, {"namespace", ns_}, {"name", "web"}, {"what", "manifest"}});
    EXPECT_EQ(saved, target.string());
    auto text = read_text(target);
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
    EXPECT_NE(text.find("password: [REDACTED]"), std::string::npos) << text;
    ASSERT_FALSE(harness_.shell().dialogs().empty());
    EXPECT_NE(harness_.shell().dialogs().back().default_name.find("web-r2-manifest"),
              std::string::npos);

    EXPECT_EQ(
        failed("helm_export",
               {{"id", id_}, {"namespace", ns_}, {"name", "web"}, {"what", "notes"}})["message"],
        "Only values or the manifest can be saved.");
    EXPECT_EQ(
        failed("helm_export",
               {{"id", id_}, {"namespace", ns_}, {"name", "nope"}, {"what", "notes"}})["code"],
        "not_found");
    harness_.shell().script_dialog(DialogAnswer{});
    EXPECT_EQ(
        ok("helm_export",
           {{"id", id_}, {"namespace", ns_}, {"name", "web"}, {"revision", 1}, {"what", "values"}}),
        nullptr);
}

} // namespace
} // namespace velor::helm_test
