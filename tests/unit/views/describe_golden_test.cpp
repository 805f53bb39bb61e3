// Describe texts of small fixture objects, one per kind body, compared line by line with the
// texts stored beside them; and no Secret value or last-applied text in any of them.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/describe.hpp"
#include "kube/describe_sections.hpp"

namespace velor::kube {
namespace {

using nlohmann::json;

constexpr std::int64_t fixture_now = 1704067200; // 2024-01-01T00:00:00Z

// Fixtures sit under the build-defined VELOR_FIXTURES_DIR in a describe folder, and each golden
// case pairs name.json (input) with name.txt (expected text).
std::string fixture_path(const std::string& name) {
    return std::string(VELOR_FIXTURES_DIR) + "/describe/" + name;
}

// Binary mode keeps the bytes, line endings included, exactly as stored, so the comparison sees
// every character.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies each element of fixture[key]. An absent key gives an empty vector, so a fixture may leave
// out events, nodePods or endpoints.
std::vector<json> array_of(const json& fixture, const char* key) {
    std::vector<json> items;
    if (auto found = fixture.find(key); found != fixture.end())
        for (const auto& item : *found)
            items.push_back(item);
    return items;
}

// The fixture as describe_object would hand it to the text: Secret data reduced to sizes.
describe::DescribeInput input_of(const json& fixture) {
    // The fixture's "object" member is required: at() throws when it is absent, and that fails the
    // test.
    describe::DescribeInput input;
    input.object = fixture.at("object");
    input.events = array_of(fixture, "events");
    input.node_pods = array_of(fixture, "nodePods");
    for (const auto& endpoint : array_of(fixture, "endpoints"))
        input.endpoints.push_back(endpoint.get<std::string>());
    // Only a core v1 Secret has its entries taken. take_secret_entries strips data and stringData
    // from input.object before any body sees it, leaving just names and decoded sizes.
    if (input.object.value("kind", "") == "Secret" && input.object.value("apiVersion", "") == "v1")
        input.secret_entries = take_secret_entries(input.object);
    return input;
}

std::string describe_fixture(const std::string& name) {
    auto fixture = json::parse(read_file(fixture_path(name + ".json")));
    // Rendering at the fixed fixture_now keeps every age in the text the same from run to run.
    return describe::describe_kind_sections(input_of(fixture), fixture_now);
}

class DescribeGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(DescribeGolden, MatchesTheStoredText) {
    const std::string name = GetParam();
    auto text = describe_fixture(name);
    auto expected_path = fixture_path(name + ".txt");
    // When VELOR_UPDATE_GOLDEN is set to any value, the fresh text overwrites name.txt and the
    // case is skipped instead of compared.
    if (std::getenv("VELOR_UPDATE_GOLDEN")) {
        std::ofstream(expected_path, std::ios::binary) << text;
        GTEST_SKIP() << "stored " << expected_path;
    }
    EXPECT_EQ(text, read_file(expected_path));
    // The ASSERT stops the test before text.back() can be read on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "no blank lines between sections";
}

// Each value is a fixture stem. A new kind needs name.json and a name.txt written once with
// VELOR_UPDATE_GOLDEN set.
INSTANTIATE_TEST_SUITE_P(Kinds, DescribeGolden,
                         ::testing::Values("pod", "evicted-pod", "node", "node-empty", "service",
                                           "headless-service", "secret", "deployment",
                                           "statefulset", "daemonset", "job", "configmap",
                                           "custom-pod"));

TEST(DescribeSecrets, NoValueOrLastAppliedTextReachesTheText) {
    auto fixture = json::parse(read_file(fixture_path("secret.json")));
    auto text = describe::describe_kind_sections(input_of(fixture), fixture_now);
    // Each forbidden string is checked on its own, so a failure names the exact one that reached
    // the text.
    for (const char* hidden : {"aHVudGVyMg==", "hunter2", "YWRt", "MTIzNA==", "c2VjcmV0LXRva2Vu",
                               "top-secret-plain", "plain", "last-applied", "42"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    // The Secret's labels still appear, so the object itself was described and not skipped.
    EXPECT_NE(text.find("owner=team-a"), std::string::npos);
    // An entry line shows only the key and its decoded size, indented two spaces and padded like
    // any other field.
    EXPECT_NE(text.find("\n  password:           7 bytes\n"), std::string::npos) << text;

    // The generic body would walk every member: the data must be gone before any body runs.
    auto object = fixture.at("object");
    // The returned entries are ignored here; what matters is that the call removes the data from
    // `object` before the generic body walks it.
    take_secret_entries(object);
    describe::DescribeWriter generic(fixture_now);
    describe::describe_generic_body(generic, object);
    EXPECT_EQ(generic.text().find("aHVudGVyMg=="), std::string::npos);
    EXPECT_EQ(generic.text().find("top-secret-plain"), std::string::npos);
    EXPECT_EQ(generic.text().find("last-applied"), std::string::npos);
}

TEST(DescribeSecrets, DecodedSizesComeFromLengthAndPadding) {
    struct Case {
        json value;
        std::uint64_t size;
    };
    // Four characters give 3 bytes, and each trailing '=' of the last group takes one off: "YWI="
    // gives 2 and "YQ==" gives 1. A third '=' in "YQ===" changes nothing. An empty string, a
    // number and null all give 0.
    const Case cases[] = {{"YWJj", 3}, {"YWI=", 2}, {"YQ==", 1}, {"YQ===", 1},
                          {"", 0},     {42, 0},     {nullptr, 0}, {"aHVudGVyMg==", 7}};
    for (const auto& c : cases)
        EXPECT_EQ(base64_decoded_size(c.value), c.size) << c.value.dump();
}

TEST(DescribeSecrets, EntriesAreSortedAndDataAndStringDataRemoved) {
    json secret = {{"data", {{"b", "YWJj"}, {"a", "YQ=="}}}, {"stringData", {{"c", "x"}}}};
    // The entries come back sorted by key even though data lists b before a. stringData adds no
    // entry but is removed all the same.
    auto entries = take_secret_entries(secret);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::uint64_t>{"a", 1}));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::uint64_t>{"b", 3}));
    EXPECT_FALSE(secret.contains("data"));
    EXPECT_FALSE(secret.contains("stringData"));

    json odd = {{"data", "not-an-object"}, {"stringData", {{"c", "x"}}}};
    // A data member that is not an object yields no entries, yet both members are still removed
    // from the object.
    EXPECT_TRUE(take_secret_entries(odd).empty());
    EXPECT_FALSE(odd.contains("data"));
    EXPECT_FALSE(odd.contains("stringData"));
}

TEST(DescribeEndpoints, AddressesTakeTheFirstPortFound) {
    std::vector<json> bare = {{{"endpoints", {{{"addresses", {"10.0.0.1", "10.0.0.2"}}}}}}};
    // Slices without any ports list their addresses bare.
    EXPECT_EQ(endpoint_texts(bare), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

    std::vector<json> ported = {
        {{"endpoints", {{{"addresses", {"10.0.0.1"}}, {"conditions", {{"ready", false}}}}}}},
        {{"ports", {{{"port", 8443}}, {{"port", 9000}}}},
         {"endpoints", {{{"addresses", {"10.0.0.3"}}}}}}};
    // The first port in the whole list (8443) is added to the addresses of every slice, including
    // the slice that has no ports. The address marked not ready is listed too.
    EXPECT_EQ(endpoint_texts(ported), (std::vector<std::string>{"10.0.0.1:8443", "10.0.0.3:8443"}));
}

} // namespace
} // namespace velor::kube
