/*
 * Checks how a page's file-dialog request is read from JSON into a DialogRequest, and how a
 * DialogAnswer is turned back into the CallResult the page receives.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/qt_shell.hpp"

namespace velor::desktop {
namespace {

// Filters keep only string extensions, and a filter left with none is dropped.
TEST(PageDialog, ReadsTheChoosersOptions) {
    auto request = dialog_request_from_page(nlohmann::json::parse(R"({"options": {
        "title": "Choose a kubeconfig file", "defaultPath": "/home/a/.kube",
        "filters": [{"name": "Kubeconfig", "extensions": ["yaml", "yml", 3]},
                    {"name": "Empty", "extensions": []}]}})"));
    EXPECT_EQ(request.kind, DialogKind::open_file);
    EXPECT_EQ(request.title, "Choose a kubeconfig file");
    ASSERT_TRUE(request.start_folder);
    EXPECT_EQ(request.start_folder->string(), "/home/a/.kube");
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"yaml", "yml"}));

    auto folder = dialog_request_from_page({{"options", {{"directory", true}}}});
    EXPECT_EQ(folder.kind, DialogKind::open_folder);
    // Missing or wrongly typed options fall back to a file chooser with no start folder; directory
    // counts only when it is the JSON value true.
    for (const char* odd : {R"({})", R"({"options": 5})", R"({"options": {"directory": "yes"}})"}) {
        auto r = dialog_request_from_page(nlohmann::json::parse(odd));
        EXPECT_EQ(r.kind, DialogKind::open_file) << odd;
        EXPECT_FALSE(r.start_folder) << odd;
    }
}

TEST(PageDialog, AnswersWithThePathOrNull) {
    DialogAnswer chosen{DialogAnswer::Kind::chosen, "/home/a/my \"config\".yaml", ""};
    // A chosen path is sent as a JSON string, so quotes inside it are escaped; cancelling resolves
    // with null.
    auto r = dialog_reply(chosen);
    EXPECT_EQ(r.kind, CallResult::Kind::resolved);
    EXPECT_EQ(nlohmann::json::parse(r.text), "/home/a/my \"config\".yaml");
    EXPECT_EQ(dialog_reply({DialogAnswer::Kind::cancelled, {}, ""}).text, "null");
    // A failure is rejected with its reason appended to a fixed message, and an answer that is not
    // a path is rejected too.
    auto failed = dialog_reply({DialogAnswer::Kind::failed, {}, "no display"});
    EXPECT_EQ(failed.kind, CallResult::Kind::rejected);
    EXPECT_EQ(failed.text, "The dialog could not be shown: no display");
    EXPECT_EQ(dialog_reply({DialogAnswer::Kind::not_a_path, {}, "smb://x"}).kind,
              CallResult::Kind::rejected);
}

} // namespace
} // namespace velor::desktop
