// What leaves the backend of an object: managed fields and the last-applied annotation gone,
// Secret values blanked, objects without a uid dropped; the error member of event records.
#include <gtest/gtest.h>

#include "kube/sanitize.hpp"

namespace velor::kube {
namespace {

using Json = nlohmann::json;

Json with_metadata(Json object, Json metadata) {
    object["metadata"] = std::move(metadata);
    return object;
}

TEST(SanitizeObject, SecretValuesAreBlankedAndKeysStay) {
    auto secret = with_metadata(
        {{"apiVersion", "v1"},
         {"kind", "Secret"},
         {"type", "Opaque"},
         {"data", {{"password", "c2VjcmV0"}, {"token", "dG9r"}}},
         {"stringData", {{"plain", "text"}}}},
        {{"name", "s"}, {"namespace", "ns"}, {"uid", "u-1"}, {"managedFields", Json::array()}});
    // Recognised by its type header though the caller does not know it is a Secret.
    auto out = sanitize_object(secret, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->uid, "u-1");
    EXPECT_EQ(out->object.dump(),
              R"({"apiVersion":"v1","data":{"password":"","token":""},"kind":"Secret",)"
              R"("metadata":{"name":"s","namespace":"ns","uid":"u-1"},"type":"Opaque"})");
    // The caller's flag alone is enough (lists whose items carry no type header).
    secret.erase("apiVersion");
    secret.erase("kind");
    auto flagged = sanitize_object(secret, true);
    ASSERT_TRUE(flagged);
    EXPECT_EQ(flagged->object["data"], (Json{{"password", ""}, {"token", ""}}));
    EXPECT_FALSE(flagged->object.contains("stringData"));
    // A kind that is only similar is no Secret.
    auto other = with_metadata({{"apiVersion", "v2"}, {"kind", "Secret"}, {"data", {{"k", "v"}}}},
                               {{"uid", "u"}});
    EXPECT_EQ(sanitize_object(other, false)->object["data"]["k"], "v");
}

TEST(SanitizeObject, ConfigMapKeepsDataAndLosesOnlyTheBookkeeping) {
    auto config_map = with_metadata(
        {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"data", {{"k", "v"}}}},
        {{"uid", "u-2"},
         {"managedFields", Json::array({{{"manager", "kubectl"}}})},
         {"annotations", {{std::string(last_applied_annotation), "{}"}, {"team", "a"}}}});
    auto out = sanitize_object(config_map, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->object["data"], (Json{{"k", "v"}}));
    EXPECT_EQ(out->object["metadata"], (Json{{"annotations", {{"team", "a"}}}, {"uid", "u-2"}}));
    // An annotations map left empty stays as an empty map.
    auto only_last_applied = with_metadata(
        {{"kind", "ConfigMap"}},
        {{"uid", "u"}, {"annotations", {{std::string(last_applied_annotation), "{}"}}}});
    EXPECT_EQ(sanitize_object(only_last_applied, false)->object["metadata"]["annotations"],
              Json::object());
}

TEST(SanitizeObject, ObjectsWithoutUidAreDropped) {
    EXPECT_FALSE(sanitize_object(with_metadata({{"kind", "Pod"}}, {{"name", "a"}}), false));
    EXPECT_FALSE(sanitize_object(Json{{"kind", "Pod"}}, false));
    EXPECT_FALSE(sanitize_object(with_metadata({{"kind", "Pod"}}, {{"uid", 7}}), false));
    EXPECT_FALSE(sanitize_object(Json::array(), false));
}

TEST(IsSecretsTarget, CoreGroupOnly) {
    EXPECT_TRUE(is_secrets_target({"", "v1", "Secret", "secrets", true}));
    EXPECT_TRUE(is_secrets_target({"", "v2", "Whatever", "secrets", true}));
    EXPECT_FALSE(is_secrets_target({"vault.example.com", "v1", "Secret", "secrets", true}));
    EXPECT_FALSE(is_secrets_target({"", "v1", "ConfigMap", "configmaps", true}));
}

TEST(SerializeErrorField, CommaOnlyAfterAnotherMember) {
    auto error = AppError::make(ErrorCode::timeout, "late").with_hint("wait");
    std::string first = "{";
    serialize_error_field(first, error);
    first += '}';
    EXPECT_EQ(first,
              R"({"error":{"code":"timeout","message":"late","detail":null,"hint":"wait"}})");
    std::string later = R"({"seq":3)";
    serialize_error_field(later, error);
    later += '}';
    EXPECT_EQ(Json::parse(later)["seq"], 3);
    EXPECT_EQ(Json::parse(later)["error"]["code"], "timeout");
}

} // namespace
} // namespace velor::kube
