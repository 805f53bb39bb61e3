// The bodies of the ten account commands: each reads its text arguments, runs the account
// work as one job on the blocking pool and writes the result in its fixed JSON form.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "account.hpp"
#include "account/authenticator_change.hpp"
#include "account/creation.hpp"
#include "account/json_forms.hpp"
#include "account/sign_in.hpp"
#include "commands/register.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

namespace acc = account;

using Job = std::function<BodyResult()>;

// Runs the job on the blocking pool; a job that throws becomes the runtime error.
boost::asio::awaitable<BodyResult> run_job(CallContext& context, Job job) {
    // The result is built in either branch and returned by the one co_return after the try, so
    // both paths end the same way; only exceptions derived from std::exception are caught,
    // anything else leaves the coroutine.
    std::optional<BodyResult> result;
    try {
        result.emplace(co_await context.blocking(std::move(job)));
    } catch (const std::exception& error) {
        // The exception's what() text becomes the body's runtime error, so a throwing account job
        // still yields an answer and not a broken call.
        result.emplace(from_runtime_error(error.what()));
    }
    co_return std::move(*result);
}

// The job runs `work` on the command's Accounts with the arguments it captured.
template <class Work>
boost::asio::awaitable<BodyResult> run_account_work(CallContext& context, Work work) {
    // The Accounts handle is taken from the context here, on the calling side, and the work is
    // moved in; the job itself then reads nothing but its captures. This function is not a
    // coroutine: it hands back run_job's awaitable, and the job is queued only when the caller
    // awaits it.
    Job job = [accounts = context.state_ptr<Accounts>(), work = std::move(work)]() -> BodyResult {
        return work(*accounts);
    };
    return run_job(context, std::move(job));
}

// A failed Result passes its error through unchanged; on success the status is written in its
// fixed JSON form and sent raw, without being parsed again.
BodyResult status_output(Result<acc::AccountStatus> status) {
    if (!status.ok())
        return std::move(status).error();
    return BodyOutput::raw(acc::write_account_status(*status));
}

// Same pattern as status_output, for the setup data that begin_account_creation and
// begin_authenticator_change return.
BodyResult setup_output(Result<acc::AuthenticatorSetup> setup) {
    if (!setup.ok())
        return std::move(setup).error();
    return BodyOutput::raw(acc::write_authenticator_setup(*setup));
}

// Same pattern for code lists, the answer of creation finish, password reset and authenticator
// change finish.
BodyResult codes_output(Result<std::vector<std::string>> codes) {
    if (!codes.ok())
        return std::move(codes).error();
    return BodyOutput::raw(acc::write_text_list(*codes));
}

boost::asio::awaitable<BodyResult> account_status(CallContext& context) {
    return run_account_work(context, [](Accounts& accounts) {
        return status_output(acc::account_status_of(accounts));
    });
}

// All four texts are read and copied when the command starts, before the job is queued, and are
// passed to begin_account_creation in the order first, last, user, password.
boost::asio::awaitable<BodyResult> account_create_begin(CallContext& context) {
    return run_account_work(context, [first = context.text("firstName"),
                                      last = context.text("lastName"),
                                      user = context.text("userName"),
                                      password = context.text("password")](Accounts& accounts) {
        return setup_output(acc::begin_account_creation(accounts, {first, last, user, password}));
    });
}

boost::asio::awaitable<BodyResult> account_create_finish(CallContext& context) {
    return run_account_work(context, [code = context.text("code")](Accounts& accounts) {
        return codes_output(acc::finish_account_creation(accounts, code));
    });
}

// The code argument is sent to sign_in next to user and password; on success the answer is the
// same status form that account_status writes.
boost::asio::awaitable<BodyResult> account_sign_in(CallContext& context) {
    return run_account_work(context, [user = context.text("userName"),
                                      password = context.text("password"),
                                      code = context.text("code")](Accounts& accounts) {
        return status_output(acc::sign_in(accounts, {user, password, code}));
    });
}

boost::asio::awaitable<BodyResult> account_sign_out(CallContext& context) {
    // The explicit BodyResult return type lets the check's early error return and the empty
    // BodyOutput share one type; a refused sign-out is the job's answer.
    return run_account_work(context, [](Accounts& accounts) -> BodyResult {
        VELOR_CHECK(acc::sign_out(accounts));
        return BodyOutput{};
    });
}

boost::asio::awaitable<BodyResult> account_recover(CallContext& context) {
    // Like sign-in, but the third value is taken from "recoveryCode" and the answer is again the
    // account status.
    return run_account_work(context, [user = context.text("userName"),
                                      password = context.text("password"),
                                      code = context.text("recoveryCode")](Accounts& accounts) {
        return status_output(acc::sign_in_with_recovery_code(accounts, {user, password, code}));
    });
}

boost::asio::awaitable<BodyResult> account_reset_password(CallContext& context) {
    // The arguments are read in the order userName, recoveryCode, newPassword, which is the order
    // reset_password takes them in; the answer is a list of codes.
    return run_account_work(context, [user = context.text("userName"),
                                      code = context.text("recoveryCode"),
                                      password = context.text("newPassword")](Accounts& accounts) {
        return codes_output(acc::reset_password(accounts, user, code, password));
    });
}

boost::asio::awaitable<BodyResult> account_reset_account(CallContext& context) {
    return run_account_work(context, [](Accounts& accounts) -> BodyResult {
        // A failed reset ends the job with its error; otherwise its outcome is written in the
        // reset form.
        VELOR_TRY(auto outcome, acc::reset_account(accounts));
        return BodyOutput::raw(acc::write_reset_outcome(outcome));
    });
}

boost::asio::awaitable<BodyResult> account_totp_begin(CallContext& context) {
    return run_account_work(context, [](Accounts& accounts) {
        return setup_output(acc::begin_authenticator_change(accounts));
    });
}

boost::asio::awaitable<BodyResult> account_totp_finish(CallContext& context) {
    return run_account_work(context, [code = context.text("code")](Accounts& accounts) {
        return codes_output(acc::finish_authenticator_change(accounts, code));
    });
}

} // namespace

// All ten account commands are registered as tasks, so each runs as a coroutine and hands its work
// to the blocking pool through run_job.
void register_account_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("account_status", account_status);
    dispatcher.register_task("account_create_begin", account_create_begin);
    dispatcher.register_task("account_create_finish", account_create_finish);
    dispatcher.register_task("account_sign_in", account_sign_in);
    dispatcher.register_task("account_sign_out", account_sign_out);
    dispatcher.register_task("account_recover", account_recover);
    dispatcher.register_task("account_reset_password", account_reset_password);
    dispatcher.register_task("account_reset_account", account_reset_account);
    dispatcher.register_task("account_totp_begin", account_totp_begin);
    dispatcher.register_task("account_totp_finish", account_totp_finish);
}

} // namespace velor::commands
