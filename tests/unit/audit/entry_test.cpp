/*
 * Checks the audit entry record and the helpers around it. Covered are the fixed JSON line form
 * and its strict reader, the time text, the choice of user name, outcome codes, and change hashing
 * with Secret values masked. The entries built for cluster-level actions, Helm releases and health
 * acceptances are checked as well. The write tests read each line back and compare it with the
 * original entry, so the writer and the reader must stay in step.
 */
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/change_hash.hpp"
#include "audit/cluster_entries.hpp"
#include "audit/entry.hpp"
#include "audit_fixture.hpp"
#include "common/sha256.hpp"

namespace velor::audit {
namespace {

namespace fs = std::filesystem;

using test::sample_entry;

TEST(AuditEntry, WritesFourteenKeysInOrderAndReadsBack) {
    auto entry = sample_entry("web");
    entry.force = true;
    std::string line;
    write_audit_entry_json(entry, line);
    // The line is compact with a fixed key order. namespace_ is written as "namespace", and an
    // absent error is written as an explicit null.
    EXPECT_EQ(line, "{\"time\":\"2025-03-04T10:15:30Z\",\"user\":\"alice\",\"clusterId\":\"c1\","
                    "\"clusterName\":\"Cluster One\",\"environment\":\"test\",\"action\":\"apply\","
                    "\"group\":\"apps\",\"version\":\"v1\",\"kind\":\"Deployment\","
                    "\"namespace\":\"default\",\"name\":\"web\",\"force\":true,\"changeHash\":\"" +
                        std::string(64, 'a') + "\",\"error\":null}");
    auto back = read_audit_entry(line);
    ASSERT_TRUE(back.ok()) << back.reason();
    // Reading back gives an entry equal to the original, so every field survives a round trip.
    EXPECT_EQ(*back, entry);
}

TEST(AuditEntry, ClusterWideObjectAndFailureCode) {
    auto entry = sample_entry("node-1");
    // A cluster-wide object has no namespace, which is written as null; an error code is written
    // by its lowercase name.
    entry.namespace_.reset();
    entry.error = ErrorCode::forbidden;
    std::string line;
    write_audit_entry_json(entry, line);
    EXPECT_NE(line.find("\"namespace\":null"), std::string::npos);
    EXPECT_NE(line.find("\"error\":\"forbidden\""), std::string::npos);
    auto back = read_audit_entry(line);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, entry);
}

TEST(AuditEntry, ReadsStrictly) {
    std::string good;
    write_audit_entry_json(sample_entry("x"), good);
    // Each helper parses the good line again, so every case starts from an unchanged entry.
    auto without = [&](const std::string& key) {
        auto value = nlohmann::json::parse(good);
        value.erase(key);
        return value.dump();
    };
    auto with = [&](const std::string& key, const nlohmann::json& v) {
        auto value = nlohmann::json::parse(good);
        value[key] = v;
        return value.dump();
    };
    struct Case {
        std::string name;
        std::string line;
        bool reads;
    };
    // The reader ignores unknown keys and lets namespace and error be missing, but requires
    // changeHash. It refuses duplicate keys, any text after the object other than white space,
    // wrong casing, unknown codes, a non-boolean force, arrays and cut-off lines. The time is not
    // checked as a timestamp.
    std::vector<Case> cases{
        {"extra key", with("extra", {1, 2}), true},
        {"no namespace", without("namespace"), true},
        {"missing changeHash", without("changeHash"), false},
        {"time twice", "{\"time\":\"a\"," + good.substr(1), false},
        {"trailing white space", good + "  \t", true},
        {"trailing text", good + "x", false},
        {"two objects", good + good, false},
        {"capital environment", with("environment", "Prod"), false},
        {"unknown error code", with("error", "boom"), false},
        {"force as text", with("force", "true"), false},
        {"time not a stamp", with("time", "yesterday"), true},
        {"array", "[" + good + "]", false},
        {"cut off", good.substr(0, good.size() - 5), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_audit_entry(c.line).ok(), c.reads) << c.name;

    // A line without namespace and error reads with both left empty.
    auto bare = nlohmann::json::parse(good);
    bare.erase("namespace");
    bare.erase("error");
    auto read = read_audit_entry(bare.dump());
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->namespace_);
    EXPECT_FALSE(read->error);
}

TEST(AuditEntry, TimeHasFractionOnlyWhenNotWhole) {
    // The fraction is written only when the nanoseconds are not zero, and trailing zeros are
    // trimmed: 123456700 ns gives .1234567, while 1 ns keeps all nine digits, .000000001.
    EXPECT_EQ(audit_time_text({1741083330, 0}), "2025-03-04T10:15:30Z");
    EXPECT_EQ(audit_time_text({1741083330, 123456700}), "2025-03-04T10:15:30.1234567Z");
    EXPECT_EQ(audit_time_text({1741083330, 1}), "2025-03-04T10:15:30.000000001Z");

    auto entry =
        new_audit_entry({"c1", "One", Environment::prod}, "apply",
                        {"", "v1", "Pod", "p", std::nullopt}, std::string(64, 'b'), std::nullopt);
    // new_audit_entry stamps the current time in the same form: the 'T' sits at index 10, just
    // after YYYY-MM-DD. force defaults to false, and a missing namespace stays empty.
    EXPECT_EQ(entry.time.back(), 'Z');
    EXPECT_EQ(entry.time[10], 'T');
    EXPECT_FALSE(entry.force);
    EXPECT_FALSE(entry.namespace_);
}

TEST(AuditEntry, UserNameFromUsernameThenUserThenUnknown) {
    std::map<std::string, std::string> env;
    // The lookup is passed in, so the test never reads the real environment; USERNAME takes
    // precedence over USER.
    auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end())
            return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(current_user_name(lookup), "unknown");
    env["USER"] = "bob";
    EXPECT_EQ(current_user_name(lookup), "bob");
    env["USERNAME"] = "";
    EXPECT_EQ(current_user_name(lookup), ""); // an empty value counts as set
    env["USERNAME"] = " carol ";
    EXPECT_EQ(current_user_name(lookup), " carol "); // used unchanged
}

TEST(AuditEntry, OutcomeCodeOfResults) {
    // A success gives no code; a failed result gives its own error code.
    EXPECT_EQ(outcome_code(Status()), std::nullopt);
    Result<int> failed = AppError::make(ErrorCode::conflict, "x");
    EXPECT_EQ(outcome_code(failed), ErrorCode::conflict);
}

TEST(ChangeHash, SortedKeysCompactText) {
    // The hash is the SHA-256 hex of the compact text with keys sorted at every depth. The
    // ordered_json input shows that insertion order is ignored. Doubles keep ".0", control
    // characters and quotes are escaped, and other non-ASCII bytes are written as they are.
    EXPECT_EQ(change_hash(nlohmann::json::object()), common::sha256_hex("{}"));
    auto a = nlohmann::ordered_json::object();
    a["type"] = "delete";
    a["graceSeconds"] = nullptr;
    EXPECT_EQ(change_hash(nlohmann::json::parse(a.dump())),
              common::sha256_hex("{\"graceSeconds\":null,\"type\":\"delete\"}"));
    nlohmann::json b = {{"z", 1}, {"a", {{"y", 1.5}, {"b", 2.0}}}, {"t", "\x01\"\xc3\xa9"}};
    EXPECT_EQ(
        change_hash(b),
        common::sha256_hex("{\"a\":{\"b\":2.0,\"y\":1.5},\"t\":\"\\u0001\\\"\xc3\xa9\",\"z\":1}"));
    EXPECT_EQ(change_hash(b).size(), 64u);
}

TEST(ChangeHash, SecretValuesAreReplacedByTheirKeyNames) {
    nlohmann::json secret = {{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", {{"name", "db"}}},
                             {"data", {{"password", "aHVudGVyMg=="}}},
                             {"stringData", {{"token", "abc"}}}};
    nlohmann::json masked = secret;
    masked["data"]["password"] = "password";
    masked["stringData"]["token"] = "token";
    // In a Secret, each value under data and under stringData is replaced by its own key name
    // before hashing.
    EXPECT_EQ(change_hash(secret), common::sha256_hex(masked.dump()));

    // Two bodies that differ only in the secret's value hash alike; nested bodies are found.
    auto other = secret;
    other["data"]["password"] = "c2VjcmV0";
    EXPECT_EQ(change_hash(secret), change_hash(other));
    // Secrets are masked wherever they sit, whether nested in an object or inside an array.
    nlohmann::json wrapped = {{"manifest", secret}, {"items", {secret}}};
    nlohmann::json wrapped_other = {{"manifest", other}, {"items", {other}}};
    EXPECT_EQ(change_hash(wrapped), change_hash(wrapped_other));

    // Other kinds keep their data.
    auto config_map = secret;
    config_map["kind"] = "ConfigMap";
    auto config_other = other;
    config_other["kind"] = "ConfigMap";
    // Only the Secret kind is masked, so two ConfigMaps with different data hash differently.
    EXPECT_NE(change_hash(config_map), change_hash(config_other));
}

TEST(ClusterEntries, PseudoObjectsAndChanges) {
    AuditCluster cluster{"id-1", "Prod EU", Environment::prod};
    // A protection change becomes a Cluster pseudo-object named by the cluster id, with no
    // namespace. Its hash covers both the old and the new settings (environment, readOnly,
    // confirmChanges).
    auto protect = cluster_protection_entry(cluster, {Environment::prod, false, false},
                                            {Environment::test, true, false}, std::nullopt);
    EXPECT_EQ(protect.action, "cluster-protect");
    EXPECT_EQ(protect.group, pseudo_api_group);
    EXPECT_EQ(protect.kind, "Cluster");
    EXPECT_EQ(protect.name, "id-1");
    EXPECT_EQ(protect.cluster_name, "Prod EU");
    EXPECT_FALSE(protect.namespace_);
    EXPECT_EQ(
        protect.change_hash,
        change_hash(
            {{"from", {{"environment", "prod"}, {"readOnly", false}, {"confirmChanges", false}}},
             {"to", {{"environment", "test"}, {"readOnly", true}, {"confirmChanges", false}}}}));

    // The error passed in is recorded as the entry's outcome.
    auto removed = cluster_removal_entry(cluster, ErrorCode::io);
    EXPECT_EQ(removed.action, "cluster-remove");
    EXPECT_EQ(removed.error, ErrorCode::io);
    EXPECT_EQ(cluster_reimport_entry(cluster, "ctx", "https://k", std::nullopt).action,
              "cluster-reimport");
    EXPECT_EQ(cluster_export_entry(cluster, "/tmp/x.yaml", std::nullopt).action, "cluster-export");

    // Argument order matters here: the namespace ("web") comes before the release name ("shop").
    auto helm = new_helm_audit_entry(cluster, "helm-install", "web", "shop", "h", std::nullopt);
    EXPECT_EQ(helm.kind, "HelmRelease");
    EXPECT_EQ(helm.namespace_, "web");
    EXPECT_EQ(helm.name, "shop");
    EXPECT_EQ(health_acceptance_object(std::nullopt, "rule-1").kind, "HealthAcceptance");
}

} // namespace
} // namespace velor::audit
