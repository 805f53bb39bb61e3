// The ten account commands driven through the dispatcher, with a fixed clock and codes the
// test computes like a phone.
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "account.hpp"
#include "account_fixture.hpp"
#include "lib.hpp"
#include "platform/folders.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"

namespace velor::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets a fresh temporary folder tree, a MemorySecretStore installed as the default store
// and a full App with a dispatcher. Commands therefore run end to end, by name and with JSON
// arguments, as the page would send them.
class AccountCommands : public ::testing::Test {
protected:
    // The ManualClock starts at a fixed second and moves only through next_step, so the codes from
    // code() and the sessionUntil values from status_text can be predicted exactly.
    AccountCommands() : clock_(runtime::WallTime(std::chrono::seconds(1704067210))) {}

    void SetUp() override {
        // folders_ and the base-folder override send every path the app resolves into the
        // temporary folder. TearDown clears the override so later tests do not inherit these
        // paths.
        folders_ = AppFolders{folder_.path() / "config", folder_.path() / "data",
                              folder_.path() / "program"};
        platform::set_base_folders_override(
            platform::BaseFolders{folders_.roaming, folders_.local});
        // remove_all makes the new store start empty. The reset tests later read store_ directly
        // to see which entries survived.
        platform::install_default_secret_store(std::make_shared<platform::MemorySecretStore>());
        store_ = platform::default_secret_store();
        ASSERT_TRUE(store_->remove_all().ok());

        runtime_ = std::make_unique<runtime::Runtime>(2, 2);
        app_ = std::make_shared<App>(*runtime_, std::make_shared<velor::test::TestShell>());
        // Managed before the set-up step, so that the step keeps this one (fixed clock, light
        // hashing) and drops its own.
        accounts_ = new_accounts(folders_.velor_roaming(), store_, {&clock_, test::light_argon2});
        app_->manage(accounts_);
        register_entry_states(*app_);
        // A fatal assertion inside SetUp also stops the test body from running, so no test runs
        // against a half-built App.
        ASSERT_TRUE(setup_states(app_, folders_).ok());
        dispatcher_ = make_dispatcher(app_);
    }

    // The runtime is stopped first, and only then are the dispatcher, App and runtime released;
    // the folder override is cleared last.
    void TearDown() override {
        runtime_->stop();
        dispatcher_.reset();
        app_.reset();
        runtime_.reset();
        platform::set_base_folders_override(std::nullopt);
    }

    // The dispatcher answers through a callback, and the promise turns that answer into a return
    // value. A failure is recorded if the dispatcher does not take the command or if no reply
    // arrives within 60 seconds.
    CallResult call(std::string_view name, json args = json::object()) {
        auto promise = std::make_shared<std::promise<CallResult>>();
        auto reply = promise->get_future();
        bool handled = dispatcher_->invoke(name, Payload(std::move(args)), page_,
                                           [promise](CallResult r) { promise->set_value(r); });
        EXPECT_TRUE(handled) << name;
        EXPECT_EQ(reply.wait_for(60s), std::future_status::ready) << name;
        return reply.get();
    }
    json value(std::string_view name, json args = json::object()) {
        return velor::test::resolved_reply(call(name, std::move(args)), name);
    }
    json failure(std::string_view name, json args) {
        return velor::test::failed_reply(call(name, std::move(args)), name);
    }

    // Gives the code an authenticator app would show for this secret: the fixed clock's current
    // time step plus steps. For example, steps = -2 gives the code from two steps earlier, which
    // the lifecycle test expects to be refused.
    std::string code(const std::string& secret, std::int64_t steps = 0) const {
        auto step = static_cast<std::int64_t>(time_step(unix_now_secs(clock_))) + steps;
        return Authenticator::build(secret, "phone")->code_at(static_cast<std::uint64_t>(step));
    }
    // The setup reply shows the key in groups separated by spaces; taking the spaces out gives the
    // raw secret that code() needs.
    static std::string secret_of(const json& setup) {
        std::string key = setup.at("manualKey");
        std::erase(key, ' ');
        return key;
    }
    // Builds the exact text account_status answers, with the fields in this order. When signed in,
    // sessionUntil is the clock's now plus 28800 seconds; otherwise it is null. The profile is the
    // one every test here creates.
    std::string status_text(bool signed_in, bool needs_new) const {
        std::string until =
            signed_in ? std::to_string(unix_now_secs(clock_) + 28800) : std::string("null");
        return std::string("{\"exists\":true,\"signedIn\":") + (signed_in ? "true" : "false") +
               ",\"profile\":{\"firstName\":\"Ada\",\"lastName\":\"Lovelace\",\"userName\":"
               "\"ada.lovelace\"},\"sessionUntil\":" +
               until + ",\"needsNewAuthenticator\":" + (needs_new ? "true" : "false") + "}";
    }
    // The account keeps the last step it accepted, so a later sign-in needs a code from a step
    // after the one just used.
    void next_step() { clock_.advance(30s); }
    std::string create_account();
    json import_cluster();

    // folder_ is declared first, so it is destroyed after every other member that may still refer
    // to paths inside it.
    test::TempFolder folder_;
    runtime::ManualClock clock_;
    AppFolders folders_;
    std::shared_ptr<platform::SecretStore> store_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::shared_ptr<App> app_;
    std::shared_ptr<Accounts> accounts_;
    std::shared_ptr<Dispatcher> dispatcher_;
    std::shared_ptr<velor::test::TestPage> page_ = std::make_shared<velor::test::TestPage>();
};

// Takes one account through every state in turn; each step depends on what the step before it left
// behind.
TEST_F(AccountCommands, FullAccountLifecycle) {
    const json who = {{"userName", "ada.lovelace"}, {"password", "analytical1engine"}};
    auto with = [](json base, json more) {
        base.update(more);
        return base;
    };

    // First start.
    EXPECT_EQ(call("account_status").text,
              "{\"exists\":false,\"signedIn\":false,\"profile\":null,\"sessionUntil\":null,"
              "\"needsNewAuthenticator\":false}");
    // The names carry a leading and a trailing space; status_text expects them trimmed to Ada and
    // Lovelace.
    CallResult begun =
        call("account_create_begin", with(who, {{"firstName", " Ada"}, {"lastName", "Lovelace "}}));
    ASSERT_EQ(begun.kind, CallResult::Kind::resolved) << begun.text;
    // rfind at position 0 checks that the reply starts with the qrSvg field holding an SVG.
    EXPECT_EQ(begun.text.rfind("{\"qrSvg\":\"<svg", 0), 0u);
    std::string secret = secret_of(json::parse(begun.text));
    ASSERT_EQ(secret.size(), 32u);

    // The old code is refused but the pending setup stays, so the finish on the next line, with
    // the current code, still succeeds.
    EXPECT_EQ(call("account_create_finish", {{"code", code(secret, -2)}}).text,
              "{\"code\":\"invalid_input\",\"message\":\"This code does not match. Check the "
              "phone's time and try the newest code.\",\"detail\":null,\"hint\":null}");
    // A successful finish answers with the ten recovery codes and leaves the new account signed
    // in.
    json codes = value("account_create_finish", {{"code", code(secret)}});
    ASSERT_EQ(codes.size(), 10u);
    EXPECT_EQ(call("account_status").text, status_text(true, false));

    // Sign out, sign in, and the same code again.
    EXPECT_EQ(call("account_sign_out").text, "null");
    EXPECT_EQ(call("account_status").text, status_text(false, false));
    // The creation used the current step's code, so the clock moves one step before signing in.
    next_step();
    std::string fresh = code(secret);
    EXPECT_EQ(call("account_sign_in", with(who, {{"code", fresh}})).text, status_text(true, false));
    EXPECT_EQ(call("account_sign_out").text, "null");
    // Reusing the accepted code is refused with the general message, which does not say which of
    // the three inputs was wrong.
    EXPECT_EQ(failure("account_sign_in", with(who, {{"code", fresh}})).at("message"),
              "The user name, password or code is wrong.");
    EXPECT_EQ(failure("account_totp_begin", json::object()).at("message"),
              "Sign in to Velor first.");

    // Recover with a recovery code, then set up a new authenticator.
    EXPECT_EQ(call("account_recover", with(who, {{"recoveryCode", codes[0]}})).text,
              status_text(true, true));
    // The recovery left the account signed in but needing a new authenticator; begin gives a
    // different secret from the first one.
    std::string replacement = secret_of(value("account_totp_begin"));
    EXPECT_NE(replacement, secret);
    json renewed = value("account_totp_finish", {{"code", code(replacement)}});
    ASSERT_EQ(renewed.size(), 10u);
    EXPECT_EQ(call("account_status").text, status_text(true, false));

    // Forgotten password: a recovery code of the new set.
    json reset_codes = value("account_reset_password", {{"userName", "ADA.lovelace"},
                                                        {"recoveryCode", renewed[1]},
                                                        {"newPassword", "difference2engine"}});
    // The reset matched ADA.lovelace to the ada.lovelace account, so the user name is compared
    // without regard to case here.
    ASSERT_EQ(reset_codes.size(), 10u);
    EXPECT_EQ(call("account_status").text, status_text(true, true));
    EXPECT_EQ(call("account_sign_out").text, "null");
    // account_totp_finish already used the replacement's code for the current step, so one more
    // step is needed before this sign-in.
    next_step();
    EXPECT_EQ(call("account_sign_in", {{"userName", "ada.lovelace"},
                                       {"password", "difference2engine"},
                                       {"code", code(replacement)}})
                  .text,
              status_text(true, false));

    // Nothing left to prove who one is: the break-glass reset.
    EXPECT_EQ(call("account_reset_account").text,
              "{\"exists\":false,\"signedIn\":false,\"profile\":null,\"sessionUntil\":null,"
              "\"needsNewAuthenticator\":false,\"removed\":[\"the Velor account\",\"the stored "
              "kubeconfigs\",\"the cluster list\",\"every Velor secret in the system "
              "keyring\"],\"notRemoved\":[]}");
    // After the reset, status gives the same answer as on first start, without the removed and
    // notRemoved lists.
    EXPECT_EQ(call("account_status").text,
              "{\"exists\":false,\"signedIn\":false,\"profile\":null,\"sessionUntil\":null,"
              "\"needsNewAuthenticator\":false}");
    // The Accounts object itself also reports no session, not just the command's reply.
    EXPECT_FALSE(require_signed_in(*accounts_).ok());
}

// An account made through the commands; its authenticator secret.
std::string AccountCommands::create_account() {
    // Finishes at the clock's current step, so a caller that then signs in must call next_step
    // first.
    json begun = value("account_create_begin", {{"firstName", "Ada"},
                                                {"lastName", "Lovelace"},
                                                {"userName", "ada.lovelace"},
                                                {"password", "analytical1engine"}});
    std::string secret = secret_of(begun);
    EXPECT_EQ(value("account_create_finish", {{"code", code(secret)}}).size(), 10u);
    return secret;
}

// Pastes a kubeconfig with one context, inspects it to get a session id, then imports context dev
// as cluster Dev; the tests expect the reply to list one item.
json AccountCommands::import_cluster() {
    const std::string kubeconfig =
        "apiVersion: v1\nkind: Config\ncurrent-context: dev\n"
        "clusters: [{name: dev, cluster: {server: 'https://dev.invalid:6443'}}]\n"
        "users: [{name: me, user: {token: secret-token}}]\n"
        "contexts: [{name: dev, context: {cluster: dev, user: me}}]\n";
    auto session =
        value("kubeconfig_inspect", {{"source", {{"kind", "pasted"}, {"text", kubeconfig}}}});
    return value(
        "clusters_import",
        {{"sessionId", session["sessionId"]},
         {"items", json::array({{{"context", "dev"}, {"name", "Dev"}, {"environment", "test"}}})}});
}

// Besides the account, the reset must remove the kubeconfig files, clusters.json and every secret
// in the store, including one it has no name for.
TEST_F(AccountCommands, TheResetRemovesTheClustersTheirFilesAndEverySecret) {
    create_account();
    ASSERT_EQ(import_cluster().size(), 1u);
    const auto kubeconfigs = folders_.velor_roaming() / "kubeconfigs";
    ASSERT_FALSE(std::filesystem::is_empty(kubeconfigs));
    ASSERT_EQ(value("clusters_list").size(), 1u);
    // An entry of a subsystem the reset does not know by name.
    ASSERT_TRUE(store_->set("argocd-prod", "token").ok());

    json outcome = value("account_reset_account");
    EXPECT_EQ(outcome["removed"],
              json({"the Velor account", "the stored kubeconfigs", "the cluster list",
                    "every Velor secret in the system keyring"}));
    EXPECT_EQ(outcome["notRemoved"], json::array());
    EXPECT_FALSE(std::filesystem::exists(kubeconfigs));
    EXPECT_FALSE(std::filesystem::exists(folders_.velor_roaming() / "clusters.json"));
    EXPECT_EQ(value("clusters_list"), json::array());
    // value_or("gone") gives "gone" only when the store has no entry under that name.
    EXPECT_EQ(store_->get("argocd-prod")->value_or("gone"), "gone");
    // The authenticator secret saved at creation is removed as well.
    EXPECT_EQ(store_->get("account-totp")->value_or("gone"), "gone");
}

// When the store fails, the reset still resolves, removes everything else, and lists the keyring
// step under notRemoved instead of failing the whole command.
TEST_F(AccountCommands, AnUnreachableKeyringDoesNotStopTheReset) {
    create_account();
    ASSERT_EQ(import_cluster().size(), 1u);
    // The cast holds because SetUp installed a MemorySecretStore; fail_with makes its calls fail
    // until it is called with nullopt.
    auto& memory = dynamic_cast<platform::MemorySecretStore&>(*store_);
    memory.fail_with("the keyring daemon is not running");
    CallResult reset = call("account_reset_account");
    // The failure is cleared right after the call, before any ASSERT can end the test, so later
    // calls in this test use a working store.
    memory.fail_with(std::nullopt);
    ASSERT_EQ(reset.kind, CallResult::Kind::resolved) << reset.text;
    json outcome = json::parse(reset.text);
    EXPECT_EQ(outcome["exists"], false);
    EXPECT_EQ(outcome["signedIn"], false);
    EXPECT_EQ(outcome["removed"],
              json({"the Velor account", "the stored kubeconfigs", "the cluster list"}));
    EXPECT_EQ(outcome["notRemoved"], json({"every Velor secret in the system keyring"}));
    // The account file is gone even though the keyring part failed.
    EXPECT_FALSE(std::filesystem::exists(accounts_->file()));
    EXPECT_EQ(value("clusters_list"), json::array());
}

// Guesses that arrive together all pass the first lockout check; the one made once the
// account file is theirs must still stop those after the fifth failure.
TEST_F(AccountCommands, ParallelGuessesDoNotPassALockoutTogether) {
    create_account();
    const json guess = {
        {"userName", "ada.lovelace"}, {"password", "wrong1password"}, {"code", "000000"}};
    // Four counted failures: the next one is the fifth, which brings on the lockout.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(failure("account_sign_in", guess).at("message"),
                  "The user name, password or code is wrong.");
    std::vector<std::future<CallResult>> replies;
    {
        // While this guard holds file_lock, neither of the two sign-ins dispatched inside the
        // block can get past the lock.
        std::lock_guard held(accounts_->file_lock);
        for (int i = 0; i < 2; ++i) {
            auto promise = std::make_shared<std::promise<CallResult>>();
            replies.push_back(promise->get_future());
            dispatcher_->invoke("account_sign_in", Payload(guess), page_,
                                [promise](CallResult r) { promise->set_value(r); });
        }
        // Both guesses reach the lock (and pass the first check) while it is held.
        std::this_thread::sleep_for(300ms);
    }
    // A multiset because the two replies may finish in either order.
    std::multiset<std::string> messages;
    for (auto& reply : replies) {
        ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
        messages.insert(json::parse(reply.get().text).at("message").get<std::string>());
    }
    EXPECT_EQ(messages, (std::multiset<std::string>{"The user name, password or code is wrong.",
                                                    "Too many tries. Wait 31 seconds."}));
    // The count stays at five because the guess refused by the lockout is not counted as a sixth
    // failure.
    EXPECT_EQ(accounts_->throttle.lock()->failures, 5u);
}

// A damaged account.json and a kubeconfig with wrongly typed credentials: the error names the
// place and the type expected, and repeats nothing of what was read.
TEST_F(AccountCommands, ReadErrorsRepeatNoSecret) {
    // The hash value is not quoted, so account.json is invalid JSON. The error must give a
    // position but must not quote the text it read.
    std::filesystem::create_directories(accounts_->file().parent_path());
    std::ofstream(accounts_->file())
        << R"({"firstName":"Ada","passwordHash":$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA})";
    CallResult status = call("account_status");
    ASSERT_EQ(status.kind, CallResult::Kind::failed) << status.text;
    EXPECT_EQ(status.text.find("argon2"), std::string::npos) << status.text;
    EXPECT_NE(status.text.find("line 1 column"), std::string::npos) << status.text;

    // Both credential keys get an integer where a string is expected. The error must name the
    // field path but must not repeat the value.
    for (const std::string credential : {"password: 12345678901", "token: 12345678901"}) {
        const std::string kubeconfig =
            "apiVersion: v1\nkind: Config\n"
            "clusters: [{name: dev, cluster: {server: 'https://dev.invalid'}}]\n"
            "users: [{name: me, user: {username: me, " +
            credential +
            "}}]\n"
            "contexts: [{name: dev, context: {cluster: dev, user: me}}]\n";
        CallResult inspected =
            call("kubeconfig_inspect", {{"source", {{"kind", "pasted"}, {"text", kubeconfig}}}});
        EXPECT_EQ(inspected.text.find("12345678901"), std::string::npos) << inspected.text;
        EXPECT_NE(inspected.text.find("invalid type: integer, expected a string at users[0].user."),
                  std::string::npos)
            << inspected.text;
    }
}

TEST_F(AccountCommands, ArgumentsAreCheckedBeforeAnyWork) {
    // A missing argument is answered as rejected, a kind separate from failed, and the message
    // starts with the argument and command names.
    CallResult missing = call("account_create_finish", json::object());
    EXPECT_EQ(missing.kind, CallResult::Kind::rejected);
    EXPECT_EQ(missing.text.rfind("invalid args `code` for command `account_create_finish`", 0), 0u)
        << missing.text;
    CallResult wrong_type =
        call("account_sign_in", {{"userName", "ada"}, {"password", 5}, {"code", "1"}});
    EXPECT_EQ(wrong_type.kind, CallResult::Kind::rejected) << wrong_type.text;
    // The mistyped call is rejected before sign-in runs, so no failure is counted against the
    // throttle.
    EXPECT_EQ(accounts_->throttle.lock()->failures, 0u);
}

// Signing out with no session, even twice in a row, still answers null rather than an error.
TEST_F(AccountCommands, SignOutWithoutASessionAnswersNull) {
    EXPECT_EQ(call("account_sign_out").text, "null");
    EXPECT_EQ(call("account_sign_out").text, "null");
}

} // namespace
} // namespace velor::account
