// The Helm runner on its own: work folder, placeholders, standard input, output cap, error
// line, time limit, and the shaping of Helm's output.
#include "unit/helm/helm_fixture.hpp"

#include "kube/helm_cli.hpp"
#include "support/net_peers.hpp"

namespace velor::helm_test {
namespace {

using kube::testing::run_async;
using kube::testing::test_runtime;

class HelmRunner : public ::testing::Test {
protected:
    // cli_ and helm_ are both built from root_, and helm_ also takes its executable path from
    // cli_; members are initialised in declaration order, so root_ and cli_ must stay declared
    // before the members that read them.
    HelmRunner()
        : root_(test::make_temp_dir("helm-runner")),
          cli_(fs::path(root_) / "bin" / "helm", fs::path(root_) / "sessions"),
          helm_(cli_.helm_path(), fs::path(root_) / "record") {}

    // Drives the run_helm coroutine to completion on the shared test runtime, handing it that
    // runtime's blocking pool, so each test reads a finished result synchronously.
    Result<std::string> run(kube::HelmRun run) {
        return run_async(kube::run_helm(cli_, test_runtime().blocking_pool(), std::move(run)));
    }
    // True when the work root was never created or holds nothing; tests use it to check that a
    // run, whether it succeeds, fails or times out, removes its own work folder.
    bool sessions_empty() const {
        return !fs::exists(cli_.work_root()) || fs::is_empty(cli_.work_root());
    }

    std::string root_;
    kube::HelmCli cli_;
    FakeHelm helm_;
};

// The {work} placeholder becomes the real work folder in the arguments Helm receives, but appears
// as <work> in the output returned to the caller.
TEST_F(HelmRunner, ReplacesTheWorkPlaceholderAndHidesTheWorkFolderInTheOutput) {
    helm_.answer("");
    helm_.echo_args();
    kube::HelmRun run_once;
    run_once.args = {"template", "{work}/a:{work}/b"};
    auto output = run(run_once);
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(*output, "template <work>/a:<work>/b\n");
    // Run 1 is the first recorded call; with no kubeconfig set, exactly two arguments reach Helm
    // and no kubeconfig file is written.
    auto args = helm_.args(1);
    ASSERT_EQ(args.size(), 2u) << "no kubeconfig: no --kubeconfig argument";
    // Recovers the real folder by cutting at "/a:", e.g. "R/sessions/s1/a:R/sessions/s1/b" gives
    // "R/sessions/s1", which must sit directly under the work root.
    const auto work = args[1].substr(0, args[1].find("/a:"));
    EXPECT_EQ(args[1], work + "/a:" + work + "/b");
    EXPECT_EQ(fs::path(work).parent_path(), cli_.work_root());
    EXPECT_TRUE(helm_.file(1, "kubeconfig").empty());
    EXPECT_TRUE(sessions_empty());

    // Exit code 1 with nothing on standard error; the failure message carries the echoed
    // arguments, again with the folder hidden as <work>.
    helm_.answer("", "", 1);
    auto failed = run(run_once);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Helm: template <work>/a:<work>/b");
}

TEST_F(HelmRunner, PassesStandardInputAndDiscardsStandardErrorOnSuccess) {
    helm_.answer("fine", "Error: ignored on success\n", 0);
    kube::HelmRun with_input;
    with_input.args = {"repo", "add"};
    // The leading spaces must arrive unchanged, so standard input is passed on without trimming.
    with_input.stdin_text = "  secret pass";
    auto output = run(with_input);
    ASSERT_TRUE(output.ok()) << output.error().serialize_compact();
    EXPECT_EQ(*output, "fine");
    EXPECT_EQ(helm_.file(1, "stdin"), "  secret pass");
}

// Writing to a Helm that has gone fails the run; it does not end the program with SIGPIPE.
TEST_F(HelmRunner, AHelmThatLeavesItsInputUnreadFailsTheRun) {
    // The script closes its standard input at once, so writing 4 MiB, far more than a pipe buffer
    // holds, must fail while writing instead of blocking or raising SIGPIPE.
    write_text(cli_.helm_path(), "#!/bin/sh\nexec 0<&-\nsleep 0.2\n");
    kube::HelmRun run_with_input;
    run_with_input.args = {"repo", "add"};
    run_with_input.stdin_text = std::string(4 * 1024 * 1024, 'p');
    auto output = run(run_with_input);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().code(), ErrorCode::io);
    EXPECT_TRUE(sessions_empty());
}

TEST_F(HelmRunner, FailuresCarryHelmsErrorLineOrHelmFailed) {
    struct Case {
        std::string stderr_text;
        std::string message;
    };
    // The first case takes the first line that starts with Error: after leading blanks, strips
    // every repeated Error: prefix and the trailing CR, and ignores later Error lines; without
    // such a line the message falls back to "helm failed".
    const std::vector<Case> cases{
        {"warning\n   Error: Error:  release: not found\r\nError: second\n",
         "Helm: release: not found"},
        {"something broke\n", "Helm: helm failed"},
        {"", "Helm: helm failed"},
    };
    for (const auto& c : cases) {
        helm_.answer("ignored", c.stderr_text, 3);
        // Any nonzero exit, here 3, gives invalid_input, and standard output is not used for the
        // message.
        auto output = run({});
        ASSERT_FALSE(output.ok());
        EXPECT_EQ(output.error().code(), ErrorCode::invalid_input);
        EXPECT_EQ(output.error().message(), c.message);
    }
    EXPECT_TRUE(sessions_empty());
}

TEST_F(HelmRunner, CutsTheOutputAtOneMebibyteWithoutSplittingACharacter) {
    // The two bytes of é sit at offsets cap-1 and cap; keeping cap bytes would keep only its lead
    // byte, so the cut falls back to cap-1.
    std::string big(kube::helm_output_cap - 1, 'a');
    big += "\xC3\xA9"; // é across the cut
    big += std::string(1024 * 1024, 'b');
    helm_.answer(big);
    auto output = run({});
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->size(), kube::helm_output_cap - 1);
}

TEST_F(HelmRunner, AHangingHelmIsKilledAtTheTimeLimitAndItsFolderRemoved) {
    helm_.answer("");
    // The kubeconfig makes the run write a file into its work folder, which must still be removed
    // after the kill at 300 ms; the 10 s bound only shows that the runner does not wait for the
    // hanging Helm to finish.
    helm_.hang();
    cli_.set_time_limit(std::chrono::milliseconds(300));
    kube::HelmRun run_with_config;
    run_with_config.kubeconfig = "apiVersion: v1\n";
    auto started = std::chrono::steady_clock::now();
    auto output = run(run_with_config);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().code(), ErrorCode::timeout);
    EXPECT_EQ(output.error().hint(),
              "The release may still be changing; check its status and history.");
    EXPECT_TRUE(sessions_empty());
}

TEST_F(HelmRunner, AMissingExecutableOrAFolderInItsPlaceIsNotPartOfTheBuild) {
    fs::remove(cli_.helm_path());
    auto missing = run({});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "helm.exe is not part of this Velor build.");
    // A folder at the executable's path is reported as not_found, the same code as a missing file.
    fs::create_directories(cli_.helm_path());
    EXPECT_EQ(run({}).error().code(), ErrorCode::not_found);
}

TEST(HelmOutput, ShapesTheSummaryAndTheDryRunManifest) {
    const std::string text = "NAME: x\nSTATUS: ok\n\nHOOKS:\n---\nhook: 1\nMANIFEST:\n---\n"
                             "kind: A\n\n\nNOTES:\nread me\n";
    // With dry run, output keeps only the summary before the first blank line; the manifest runs
    // from MANIFEST: to NOTES: with the blank lines at its end collapsed to one newline; hooks are
    // dropped.
    auto dry = kube::shape_helm_output(text, true);
    EXPECT_EQ(dry.output, "NAME: x\nSTATUS: ok");
    EXPECT_EQ(dry.manifest, "---\nkind: A\n");
    EXPECT_EQ(kube::shape_helm_output(text, false).manifest, std::nullopt);
    EXPECT_EQ(kube::shape_helm_output("plain\n", true).manifest, std::nullopt);
    // helm_error_line trims surrounding blanks and strips each repeated Error: prefix.
    EXPECT_EQ(kube::helm_error_line("x\n  Error: Error: boom  \n"), "boom");
}

TEST(HelmChecks, ReleaseNamesAndValues) {
    // Names are lower-case letters, digits and '-' that neither start nor end with '-'; an empty
    // name, a dot, an upper-case letter and 54 characters are all refused.
    for (const char* good : {"a", "web-1", "0abc"})
        EXPECT_TRUE(kube::check_release_name(good).ok()) << good;
    for (std::string bad : {std::string(), std::string("-a"), std::string("a-"), std::string("A"),
                            std::string("a.b"), std::string(54, 'a')})
        EXPECT_FALSE(kube::check_release_name(bad).ok()) << bad;
    // Empty, all-blank and null values count as no values; a scalar is refused, and the size check
    // applies even to text that is only spaces.
    EXPECT_TRUE(kube::check_helm_values("").ok());
    EXPECT_TRUE(kube::check_helm_values("  \n").ok());
    EXPECT_TRUE(kube::check_helm_values("null").ok());
    EXPECT_EQ(kube::check_helm_values("plain").error().message(),
              "Values must be a YAML mapping (key: value).");
    EXPECT_EQ(kube::check_helm_values(std::string(1024 * 1024 + 1, ' ')).error().message(),
              "The values are larger than 1 MiB.");
}

} // namespace
} // namespace velor::helm_test
