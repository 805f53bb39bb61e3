// Watch targets (reading, matching against discovered kinds) and the namespace and object
// name checks.
#include <gtest/gtest.h>

#include "kube/target.hpp"

namespace velor::kube {
namespace {

using Json = nlohmann::json;

// Both accepted shapes must read to the same struct: a keyed object, and a five-element array in
// the order group, version, kind, plural, namespaced. The unknown "extra" key is ignored rather
// than refused.
TEST(ReadWatchTarget, ObjectAndArrayForms) {
    auto object = read_watch_target(Json{{"group", "apps"},
                                         {"version", "v1"},
                                         {"kind", "Deployment"},
                                         {"plural", "deployments"},
                                         {"namespaced", true},
                                         {"extra", 1}});
    ASSERT_TRUE(object.ok()) << object.reason();
    EXPECT_EQ(*object, (WatchTarget{"apps", "v1", "Deployment", "deployments", true}));
    auto array = read_watch_target(Json::array({"", "v1", "Pod", "pods", true}));
    ASSERT_TRUE(array.ok()) << array.reason();
    EXPECT_EQ(*array, (WatchTarget{"", "v1", "Pod", "pods", true}));
}

// Each refusal reason is compared verbatim, so any change to the reader's wording must be matched
// here. The cases cover a missing field, wrong types in both the object and the array form, a
// short array and a bare string.
TEST(ReadWatchTarget, RefusalsInTheReadersWords) {
    const std::vector<std::pair<Json, std::string>> cases{
        {Json{{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"plural", "pods"}},
         "missing field `namespaced`"},
        {Json{{"group", 1},
              {"version", "v1"},
              {"kind", "Pod"},
              {"plural", "pods"},
              {"namespaced", true}},
         "invalid type: integer `1`, expected a string"},
        {Json{{"group", ""},
              {"version", "v1"},
              {"kind", "Pod"},
              {"plural", "pods"},
              {"namespaced", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
        {Json::array({"", "v1", "Pod", "pods"}),
         "invalid length 4, expected struct WatchTarget with 5 elements"},
        {Json::array({"", "v1", "Pod", "pods", 1}),
         "invalid type: integer `1`, expected a boolean"},
        {Json("pods"), "invalid type: string \"pods\", expected struct WatchTarget"},
    };
    // The ASSERT stops at the first case that is wrongly accepted, so reason() is only read from a
    // failed result.
    for (const auto& [value, reason] : cases) {
        auto read = read_watch_target(value);
        ASSERT_FALSE(read.ok()) << value.dump();
        EXPECT_EQ(read.reason(), reason) << value.dump();
    }
}

// Three kinds as discovery would list them: the core-group Pod, a namespaced Deployment in "apps"
// and a cluster-scoped Widget. The trailing bool is the scope, and the string list holds verbs
// such as get and list.
std::vector<DiscoveredKind> served_kinds() {
    return {{"", "v1", "Pod", "pods", {"get", "list"}, true},
            {"apps", "v1", "Deployment", "deployments", {"list"}, true},
            {"example.com", "v1", "Widget", "widgets", {"list"}, false}};
}

// Matching keys on group, version and plural. The request's kind "Whatever" and its namespaced
// false are replaced by the served Deployment's kind and its true scope.
TEST(MatchTarget, TheClustersKindAndScopeWin) {
    auto resolved = match_target(served_kinds(), {"apps", "v1", "Whatever", "deployments", false});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, (WatchTarget{"apps", "v1", "Deployment", "deployments", true}));
    // Version and plural must match exactly, in letter case too.
    EXPECT_FALSE(
        match_target(served_kinds(), {"apps", "v1beta1", "Deployment", "deployments", true}));
    // "Pods" differs from "pods" only in letter case and still finds nothing.
    EXPECT_FALSE(match_target(served_kinds(), {"", "v1", "Pod", "Pods", true}));
    // The plural "pods" is served only in the core group, so asking for it under "apps" fails: the
    // group is part of the key.
    EXPECT_FALSE(match_target(served_kinds(), {"apps", "v1", "Pod", "pods", true}));
}

// The list size is checked against 50 before any name is looked at, and the count error carries no
// detail.
TEST(ValidateNamespaces, CountFirstThenEachName) {
    std::vector<std::string> fifty(50, "default");
    EXPECT_TRUE(validate_namespaces(fifty).ok());
    // This makes 51 entries, one past the limit; duplicates count, since every entry is "default".
    fifty.push_back("default");
    auto too_many = validate_namespaces(fifty);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().code(), ErrorCode::invalid_input);
    EXPECT_EQ(too_many.error().message(), "Choose at most 50 namespaces at once.");
    EXPECT_FALSE(too_many.error().detail());
    // The count is tested before the names: 51 bad names give the count message.
    EXPECT_EQ(validate_namespaces(std::vector<std::string>(51, "Bad")).error().message(),
              "Choose at most 50 namespaces at once.");
    // An empty list passes: zero is within the limit and there is no name to check.
    EXPECT_TRUE(validate_namespaces(std::vector<std::string>{}).ok());

    // Accepted names are lowercase letters and digits with hyphens only inside, one to 63
    // characters long, as in "0" or 63 'a's.
    for (const auto& name :
         std::vector<std::string>{"kube-system", "a", "0", std::string(63, 'a'), "a-0"})
        EXPECT_TRUE(validate_namespaces(std::vector<std::string>{name}).ok()) << name;
    // Each bad name follows a valid "default", so the check must reach the second entry. The
    // detail echoes the offending name and no hint is given. The cases are uppercase, a leading or
    // trailing hyphen, a dot, an underscore, empty, 64 characters and non-ASCII bytes.
    for (const auto& name : std::vector<std::string>{"Kube-System", "-a", "a-", "a.b", "",
                                                     std::string(64, 'a'), "a_b", "\xC3\xA4"}) {
        auto failed = validate_namespaces(std::vector<std::string>{"default", name});
        ASSERT_FALSE(failed.ok()) << name;
        EXPECT_EQ(failed.error().message(), "This is not a valid namespace name.");
        EXPECT_EQ(failed.error().detail(), name);
        EXPECT_FALSE(failed.error().hint());
    }
}

// Object names are much looser than namespace names: dots, underscores, uppercase, colons and
// multibyte letters all pass, and ".." is refused only as the whole name.
TEST(ValidateObjectName, LengthDotsAndForbiddenCharacters) {
    // 127 two-byte characters make 254 bytes, one over the limit, though only 127 characters, so
    // the 253 limit is counted in bytes.
    std::string two_byte;
    for (int i = 0; i < 127; ++i)
        two_byte += "\xC3\xA9"; // é, 254 bytes in all
    for (const auto& name : std::vector<std::string>{std::string(253, 'a'), "a.b", "a_b", "Upper",
                                                     "a:b", "\xC3\xA9t\xC3\xA9", "..a"})
        EXPECT_TRUE(validate_object_name(name).ok()) << name;
    // Refused are over 253 bytes, empty, exactly "." or "..", a space, slash, percent, question
    // mark, hash, backslash, tab, the DEL byte, a lone NUL, and the multibyte sequences placed
    // between letters.
    for (const auto& name : std::vector<std::string>{
             std::string(254, 'a'), two_byte, std::string(), std::string("."), std::string(".."),
             std::string("a b"), std::string("a/b"), std::string("a%b"), std::string("a?b"),
             std::string("a#b"), std::string("a\\b"), std::string("a\tb"),
             std::string("a\xC2\xA0"
                         "b"),
             std::string("a\xE3\x80\x80"
                         "b"),
             std::string("a\xE2\x80\x80"
                         "b"),
             std::string("a\x7F"), std::string("a\xC2\x85"), std::string(1, '\0')}) {
        auto failed = validate_object_name(name);
        ASSERT_FALSE(failed.ok()) << name;
        EXPECT_EQ(failed.error().code(), ErrorCode::invalid_input);
        EXPECT_EQ(failed.error().message(), "This is not a valid object name.");
        EXPECT_EQ(failed.error().detail(), name);
    }
}

} // namespace
} // namespace velor::kube
