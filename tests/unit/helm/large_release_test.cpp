// Release Secrets whose small gzip payload expands to tens of MiB of members the listing does
// not use: the listing reads past them instead of building them, so several at once stay
// within a bounded amount of memory, and it still reports what it uses of them.
#include <sys/resource.h>

#include "kube/helm.hpp"
#include "unit/helm/helm_fixture.hpp"

namespace velor::helm_test {
namespace {

class HelmLargeReleases : public HelmCommands {};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A document of about 60 MiB: the filler, an array of small numbers (the costliest shape for a
// tree of values), stands where the marker string is.
std::string with_filler(const Json& document) {
    const std::string marker = "\"@filler@\"";
    std::string text = document.dump();
    std::string filler = "[";
    filler.reserve(60u << 20);
    while (filler.size() < (60u << 20))
        filler += "0,";
    filler.back() = ']';
    text.replace(text.find(marker), marker.size(), filler);
    return text;
}

TEST_F(HelmLargeReleases, UnusedMembersOfLargeReleasesAreReadPastWithoutBeingBuilt) {
    // Where the filler lies: a member Helm keeps and the listing does not read, the user
    // values, the chart's templates and an unknown member of the chart metadata.
    auto hooks = release_document(ns_, "hooks", 1, "deployed", web_manifest);
    hooks["hooks"] = "@filler@";
    auto config = release_document(ns_, "config", 1, "deployed", web_manifest, "@filler@");
    auto templates = release_document(ns_, "templates", 1, "deployed", web_manifest);
    templates["chart"]["templates"] = "@filler@";
    auto annotations = release_document(ns_, "annotations", 1, "failed", web_manifest);
    annotations["chart"]["metadata"]["annotations"] = "@filler@";
    for (const auto* document : {&hooks, &config, &templates, &annotations}) {
        auto payload = common::base64_encode(gzip(with_filler(*document)));
        ASSERT_LT(payload.size(), 1u << 20);
        plant_raw((*document)["name"], 1, payload);
    }

    const long before = peak_rss_kib();
    auto listed = ok("helm_releases", {{"id", id_}, {"namespaces", {ns_}}});
    const long grown_mib = (peak_rss_kib() - before) / 1024;

    ASSERT_EQ(listed.size(), 4u) << listed.dump().substr(0, 2000);
    for (const auto& release : listed) {
        EXPECT_NE(release["status"], "unknown") << release.dump();
        EXPECT_EQ(release["chart"], "web");
        ASSERT_EQ(release["workloads"].size(), 1u);
        EXPECT_EQ(release["workloads"][0]["name"], "web");
    }
    EXPECT_EQ(listed[0]["name"], "annotations");
    EXPECT_EQ(listed[0]["status"], "failed");
    // Building the four fillers as trees takes gigabytes; read past, they cost their text.
    EXPECT_LT(grown_mib, 600) << "the listing grew the process by " << grown_mib << " MiB";

    // The revision view reads the same large document for its history entries.
    auto details = ok("helm_release", {{"id", id_}, {"namespace", ns_}, {"name", "hooks"}});
    ASSERT_EQ(details["history"].size(), 1u);
    EXPECT_EQ(details["history"][0]["status"], "deployed");
}

// A manifest cut into a million tiny workloads: the listing reads its first pieces only, in
// bounded time and memory, instead of a summary of a million workloads.
TEST_F(HelmLargeReleases, AManifestOfAMillionPiecesIsReadToItsBound) {
    std::string manifest;
    manifest.reserve(40u << 20);
    while (manifest.size() < (40u << 20))
        manifest += "kind: Deployment\nmetadata: {name: x}\n---\n";
    auto document = release_document(ns_, "pieces", 1, "deployed", manifest);
    plant_raw("pieces", 1, common::base64_encode(gzip(document.dump())));
    manifest.clear();
    manifest.shrink_to_fit();

    const long before = peak_rss_kib();
    auto listed = ok("helm_releases", {{"id", id_}, {"namespaces", {ns_}}});
    const long grown_mib = (peak_rss_kib() - before) / 1024;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "deployed");
    EXPECT_EQ(listed[0]["workloads"].size(), kube::max_manifest_pieces);
    EXPECT_LT(grown_mib, 600) << "the listing grew the process by " << grown_mib << " MiB";
}

} // namespace
} // namespace velor::helm_test
