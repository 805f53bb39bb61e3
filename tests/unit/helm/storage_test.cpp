// Decoding Helm's stored releases and reading their parts, without a cluster.
#include "unit/helm/helm_fixture.hpp"

#include "kube/helm.hpp"
#include "kube/helm_chart.hpp"
#include "support/net_peers.hpp"

namespace velor::helm_test {
namespace {

TEST(HelmDecode, Base64WrappedOverLinesAndPlainJsonBothDecode) {
    const std::string document = R"({"name":"a"})";
    // Helm stores a release as base64 of gzip; the reader must accept that, base64 of plain JSON
    // without gzip, and an empty payload.
    auto wrapped = common::base64_encode(gzip(document));
    // Inserting at 20, 41, 62, … leaves twenty base64 characters before each newline, so the
    // decoder has to skip line breaks.
    for (std::size_t at = 20; at < wrapped.size(); at += 21)
        wrapped.insert(at, "\n");
    EXPECT_EQ(*kube::decode_release(wrapped), document);
    EXPECT_EQ(*kube::decode_release(common::base64_encode(document)), document);
    EXPECT_EQ(*kube::decode_release(""), "");
}

TEST(HelmDecode, BadInputNamesItsStepInTheDetail) {
    struct Case {
        std::string payload;
        std::string detail_prefix;
    };
    // The first payload has a character outside base64 and the second lacks padding, so both fail
    // at the base64 step; the third has the gzip magic bytes followed by a broken stream, so it
    // fails at the gzip step.
    const std::vector<Case> cases{
        {"abc\x0b=", "base64: "},
        {"QQ", "base64: "},
        {common::base64_encode("\x1f\x8b\x08 not gzip"), "gzip: "},
    };
    for (const auto& c : cases) {
        auto decoded = kube::decode_release(c.payload);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().message(), "This Helm release could not be read.");
        EXPECT_EQ(decoded.error().detail()->rfind(c.detail_prefix, 0), 0u)
            << *decoded.error().detail();
    }
    // The payload is read from data.release of the stored object, and a missing key is reported in
    // the detail.
    auto no_key = kube::release_payload(Json{{"data", {{"other", "eA=="}}}});
    EXPECT_EQ(no_key.error().detail(), "no `release` key");
}

TEST(HelmDecode, GzipOutputIsCappedAtSixtyFourMebibytes) {
    // A payload that inflates to exactly max_release_bytes passes and one byte more is refused, so
    // the cap applies to the inflated size, not the compressed one.
    std::string exact(kube::max_release_bytes, ' ');
    EXPECT_TRUE(kube::decode_release(common::base64_encode(gzip(exact))).ok());
    exact.push_back(' ');
    auto over = kube::decode_release(common::base64_encode(gzip(exact)));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().detail(), "the release is larger than 64 MiB");
}

TEST(HelmRecord, ReadsTypedFieldsAndRefusesWrongOnes) {
    // first_deployed: null reads as an empty optional, and the unchecked templates and hooks
    // contents do not fail the read.
    auto raw = kube::read_raw_release(
        R"({"name":"a","version":4,"info":{"status":"deployed","first_deployed":null},
            "chart":{"metadata":{"name":"c","version":"1"},"templates":[1]},"hooks":{"x":1}})");
    ASSERT_TRUE(raw.ok()) << raw.error().serialize_compact();
    EXPECT_EQ(raw->version, 4u);
    EXPECT_EQ(raw->info.status, "deployed");
    EXPECT_EQ(raw->info.first_deployed, std::nullopt);
    EXPECT_EQ(raw->chart.metadata.name, "c");
    // Each entry is refused with a json: detail: a negative, fractional, string or 2^32 version, a
    // null name, a duplicate key, a non-object top, a wrongly typed nested field, a second
    // document and empty text.
    for (const char* bad :
         {R"({"version":-1})", R"({"version":1.0})", R"({"version":"1"})",
          R"({"version":4294967296})", R"({"name":null})", R"({"name":"a","name":"b"})",
          R"("text")", R"({"info":{"notes":3}})", R"({} {})", ""}) {
        auto refused = kube::read_raw_release(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().detail()->rfind("json: ", 0), 0u) << bad;
    }
}

TEST(HelmValues, UserValuesWinOverChartDefaults) {
    // A null user value deletes the default, nested mappings merge key by key, and a list replaces
    // the default list whole.
    EXPECT_EQ(kube::merge_values(Json{{"a", 1}, {"b", 2}}, Json{{"a", nullptr}}), (Json{{"b", 2}}));
    EXPECT_EQ(kube::merge_values(Json{{"x", {{"y", 1}, {"z", 2}}}}, Json{{"x", {{"y", 5}}}}),
              (Json{{"x", {{"y", 5}, {"z", 2}}}}));
    EXPECT_EQ(kube::merge_values(Json{{"l", {1, 2}}}, Json{{"l", {3}}}), (Json{{"l", {3}}}));
    kube::Raw raw;
    raw.chart.values = Json{{"b", 1}, {"a", 2}};
    // Without user config the user values are empty, and all_values is rendered as YAML with keys
    // sorted, so b then a comes out as a then b.
    auto values = kube::revision_values(raw);
    EXPECT_EQ(values->user_values, "");
    EXPECT_EQ(values->all_values, "a: 2\nb: 1\n");
    raw.chart.values.reset();
    EXPECT_EQ(kube::revision_values(raw)->all_values, "");
}

TEST(HelmManifest, SplitsPiecesAndKeepsOnlyNamedObjects) {
    const std::string manifest =
        "---\n# Source: a\napiVersion: v1\nkind: Service\nmetadata:\n  name: web\n"
        "---\n# Source: b\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n"
        "  namespace: other\n---\nkind: ConfigMap\nmetadata: {}\n---\n: : bad\n";
    // Comment lines are skipped, a missing namespace takes the given default "def", and the
    // unnamed ConfigMap and the unparsable piece are dropped; only the Deployment counts as a
    // workload.
    auto objects = kube::split_manifest(manifest, "def");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], (kube::ManifestObject{"v1", "Service", "web", "def"}));
    EXPECT_EQ(objects[1], (kube::ManifestObject{"apps/v1", "Deployment", "web", "other"}));
    EXPECT_EQ(kube::release_workloads(objects).size(), 1u);
}

TEST(HelmManifest, MasksSecretsAndLeavesOtherDocumentsAlone) {
    const std::string config = "apiVersion: v1\nkind: ConfigMap # keep\nmetadata:\n  name: c\n";
    const std::string manifest = config + "\n---\nkind: Secret\nstringData:\n  b: two\ndata:\n"
                                          "  a: b25l\nmetadata:\n  name: s\n---\nkind: Secret\n"
                                          "data: null\n---\n: : not yaml";
    // Non-Secret documents pass through byte for byte, comments included; the values under data
    // and stringData of a Secret are masked, while data: null and text that is not YAML are left
    // as they are.
    auto joined = kube::join_manifest_documents(manifest);
    EXPECT_EQ(joined.rfind(config + "\n---\n", 0), 0u) << joined;
    EXPECT_EQ(joined.find("b25l"), std::string::npos);
    EXPECT_EQ(joined.find("two"), std::string::npos);
    EXPECT_NE(joined.find("data: null"), std::string::npos);
    EXPECT_NE(joined.find(": : not yaml"), std::string::npos);
}

TEST(HelmChart, UnsafeFileNamesAreRefused) {
    // Only relative names with no .. part and no backslash or drive prefix pass; a leading "./" is
    // refused although "./" inside a name is not.
    for (const char* safe : {"templates/a.yaml", ".helmignore", "templates/./x", ".x/y"})
        EXPECT_TRUE(kube::is_safe_chart_file_name(safe)) << safe;
    for (const char* unsafe : {"", "/etc/passwd", "\\x", "C:x", "./x", "a/../b", "..", "a\\..\\b"})
        EXPECT_FALSE(kube::is_safe_chart_file_name(unsafe)) << unsafe;
    auto folder = fs::path(test::make_temp_dir("chart")) / "chart";
    // Null values and an empty schema write no values.yaml and no values.schema.json, so only the
    // template file is created.
    auto written =
        kube::write_release_chart(Json{{"metadata", {{"name", "c"}}},
                                       {"values", nullptr},
                                       {"templates", Json::array({{{"name", "templates/t.yaml"}}})},
                                       {"schema", ""}},
                                  folder);
    ASSERT_TRUE(written.ok()) << written.error().serialize_compact();
    EXPECT_TRUE(fs::exists(folder / "templates" / "t.yaml"));
    EXPECT_FALSE(fs::exists(folder / "values.yaml"));
    EXPECT_FALSE(fs::exists(folder / "values.schema.json"));
    // A template entry that is not an object gets the same unsafe-name message as a bad path.
    auto not_object = kube::write_release_chart(Json{{"templates", Json::array({1})}}, folder);
    EXPECT_EQ(not_object.error().message(), "A chart file has an unsafe name.");
}

} // namespace
} // namespace velor::helm_test
