// diagnostics_watch through velor-cli against the simulator: in one batch run an account is made,
// the simulator imported and watched; a crash-looping pod shows in the findings and the score,
// leaves the score when its finding is accepted, and leaves the findings when it is mended.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "support/app/cli_account.hpp"
#include "support/batch_cli.hpp"
#include "support/sim.hpp"
#include "unit/diagnostics/diagnostics_fixture.hpp"

namespace velor::diagnostics::testing {
namespace {

namespace fs = std::filesystem;

const fs::path cli = test::velor_cli_path();

bool is_event(const Json& line) {
    return line.is_object() && line.value("type", "") == "findings";
}

// Reads lines until an event satisfies `done`; results met on the way are kept.
Json next_event(test::BatchCli& run, const std::function<bool(const Json&)>& done,
                std::vector<Json>* results = nullptr) {
    for (int i = 0; i < 2000; ++i) {
        auto line = Json::parse(run.next_line(), nullptr, false);
        // Channel events come as {"channel": n, "event": ...}, results as they are.
        if (line.is_object() && line.contains("event") && is_event(line["event"])) {
            if (done(line["event"]))
                return line["event"];
        } else if (results) {
            results->push_back(line);
        }
    }
    return nullptr;
}

TEST(CliDiagnosticsChild, WatchThroughVelorCli) {
    if (!test::in_keyring_session())
        GTEST_SKIP() << "runs inside the keyring session of CliDiagnostics";
    auto sim = test::Simulator::start();
    const std::string ns = "cli-diag";
    sim.seed(pod_with_state(ns, "crash", waiting_state("CrashLoopBackOff"), Json::object(), 5));
    test::BatchCli run({cli.string(), "batch"});

    test::create_cli_account(run);
    auto imported = test::import_cli_cluster(run, sim.kubeconfig(), "Sim", "test");
    const std::string id = imported["id"];

    run.send("diagnostics_watch", {{"id", id}, {"onEvent", "__CHANNEL__:5"}});
    auto has_crash_group = [&](const Json& e) {
        return e["ready"] == true && e["health"].is_object() &&
               has_group_item(e, "crashloop", ns, "crash");
    };
    auto broken = next_event(run, has_crash_group);
    ASSERT_TRUE(broken.is_object());
    EXPECT_TRUE(has_finding(broken, "crashloop", ns, "crash"));
    int score_before = broken["health"]["score"];

    run.send("health_accept", {{"id", id},
                               {"acceptance",
                                {{"id", ""},
                                 {"rule", "crashloop"},
                                 {"title", "CrashLoopBackOff"},
                                 {"scope", "object"},
                                 {"kind", "Pod"},
                                 {"namespace", ns},
                                 {"name", "crash"},
                                 {"reason", "Known."},
                                 {"until", nullptr},
                                 {"created", ""}}}});
    auto accepted = next_event(run, [&](const Json& e) {
        return e["health"].is_object() && e["health"]["accepted"] == 1 &&
               !has_group_item(e, "crashloop", ns, "crash");
    });
    ASSERT_TRUE(accepted.is_object());
    EXPECT_GT(accepted["health"]["score"].get<int>(), score_before);

    sim.seed(pod_with_state(ns, "crash", running_state(), Json::object(), 5));
    auto mended = next_event(run, [&](const Json& e) {
        return e["ready"] == true && !has_finding(e, "crashloop", ns, "crash");
    });
    EXPECT_TRUE(mended.is_object());
}

TEST(CliDiagnostics, WatchThroughVelorCli) {
    if (!fs::exists(cli))
        GTEST_SKIP() << "velor-cli is not built";
    EXPECT_TRUE(test::run_in_keyring_session("CliDiagnosticsChild.WatchThroughVelorCli"));
}

} // namespace
} // namespace velor::diagnostics::testing
