// The strict JSON reader keeping only the members a caller selects, and the map form whose
// repeated root keys are taken in order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_read.hpp"

namespace velor::common {
namespace {

using nlohmann::json;

JsonMember keep_name_and_meta_name(std::span<const std::string> path) {
    if (path.size() == 1)
        return path[0] == "name"   ? JsonMember::keep_all
               : path[0] == "meta" ? JsonMember::keep
                                   : JsonMember::skip;
    return path.size() == 2 && path[1] == "name" ? JsonMember::keep_all : JsonMember::skip;
}

TEST(JsonReadSelect, KeepsOnlyTheSelectedMembers) {
    JsonReadOptions options;
    options.select = keep_name_and_meta_name;
    auto read = read_json(
        R"({"big":[1,2,{"x":[3]}],"name":{"a":[1]},"meta":{"name":"m","other":{"y":1}},"z":1})",
        options);
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_EQ(*read, json::parse(R"({"name":{"a":[1]},"meta":{"name":"m"}})"));
}

TEST(JsonReadSelect, SkippedMembersAreCheckedForSyntaxAndNestingOnly) {
    JsonReadOptions options;
    options.select = keep_name_and_meta_name;
    options.max_depth = 4;
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"skipped":{"k":1,"k":2},"name":"n"})", true}, // a repeat inside what is skipped
        {R"({"name":"n","name":"again"})", false},         // a repeat of a kept member
        {R"({"skipped":[[[[1]]]]})", false},               // nesting counts where skipped too
        {R"({"skipped":[1,}],"name":"n"})", false},        // and so does syntax
        {R"([{"name":"n"}])", true},                       // an array root keeps nothing
    };
    for (const auto& c : cases) {
        auto read = read_json(c.text, options);
        EXPECT_EQ(read.ok(), c.ok) << c.text << ": " << (read.ok() ? read->dump() : read.reason());
    }
    EXPECT_EQ(*read_json(R"([{"name":"n"}])", options), json::array());
}

TEST(JsonReadSelect, ARepeatedRootKeyCanTakeTheLaterValue) {
    JsonReadOptions options;
    options.root_later_member_wins = true;
    auto read = read_json(R"({"a":{"v":1},"b":2,"a":{"v":3}})", options);
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_EQ(*read, json::parse(R"({"a":{"v":3},"b":2})"));
    EXPECT_FALSE(read_json(R"({"a":{"v":1,"v":2}})", options).ok()) << "deeper repeats still fail";
}

} // namespace
} // namespace velor::common
