/*
 * Tracks the signed-in session as an end time in Unix seconds, written to the keyring entry and
 * mirrored in the locked SessionCache. start_session writes the entry before the cache.
 * is_signed_in loads the cache from the entry once and afterwards answers from memory, while
 * end_session and expiry change only the cache. Session-end hooks run after the cache lock is
 * released, and end_noticed makes one expiry fire them once until a new session or sign-out
 * replaces the cache. AccountCell and the parameterless gate let code without an Accounts
 * reference reach the same check.
 */
#include "account/session.hpp"

#include <charconv>

namespace velor::account {

namespace {

// Marks the hooks as run for an invalid cached session; true when they must run now.
bool claim_session_end(SessionCache& cache, const runtime::Clock& clock) {
    // Only a loaded, not yet reported session that now fails the rule is claimed. The caller holds
    // the cache lock, so when two threads see the same expiry only one gets true.
    if (cache.state != SessionCache::State::until || cache.end_noticed ||
        session_rule(cache.until, clock))
        return false;
    cache.end_noticed = true;
    return true;
}

} // namespace

// Example: "+28800" loses the plus and parses to 28800. "", "+", "12a" and a value above 2^64-1
// (from_chars reports out of range) give nullopt.
std::optional<std::uint64_t> parse_session_entry(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A stored end time more than eight hours ahead also counts as invalid. With now at 1000, until
// 29800 passes and 29801 fails.
bool session_rule(std::uint64_t until, const runtime::Clock& clock) {
    if (!(unix_now_secs(clock) < until))
        return false;
    return until <= unix_now_secs(clock) + session_seconds;
}

Status start_session(Accounts& accounts) {
    std::uint64_t until = accounts.unix_now() + session_seconds;
    // The entry is written first. If the keyring write fails, the error is returned and the cache
    // and hooks are left untouched.
    VELOR_CHECK(accounts.session_entry().secret_set(std::to_string(until)));
    {
        auto cache = accounts.session.lock();
        *cache = SessionCache{SessionCache::State::until, until, false};
    }
    // Start hooks run after the cache holds the new session, so a hook that calls is_signed_in
    // sees it as valid.
    accounts.session_start_hooks.run();
    return ok_status();
}

SessionCheck is_signed_in(Accounts& accounts) {
    // Copies the cache under a short hold so that no keyring read happens while the lock is held.
    SessionCache cached = *accounts.session.lock();
    if (cached.state == SessionCache::State::not_loaded) {
        // The keyring is read between two short holds; two first checks may both read it
        // and store the same outcome.
        auto entry = accounts.session_entry().secret_get();
        std::optional<std::uint64_t> until;
        // A failed read, a missing entry and an unparsable value all load as no session.
        if (entry.ok() && entry->has_value())
            until = parse_session_entry(**entry);
        auto cache = accounts.session.lock();
        // Stores only if the cache is still unloaded, so a start_session or end_session that ran
        // during the read is not overwritten.
        if (cache->state == SessionCache::State::not_loaded) {
            *cache = until ? SessionCache{SessionCache::State::until, *until, false}
                           : SessionCache{SessionCache::State::none, 0, false};
        }
        cached = *cache;
    }
    if (cached.state != SessionCache::State::until)
        return {};
    if (session_rule(cached.until, accounts.clock()))
        return {true, cached.until};
    // The hooks fire at most once per expiry, and the caller sees not signed in.
    notice_session_expiry(accounts);
    return {};
}

Status require_signed_in(Accounts& accounts) {
    if (is_signed_in(accounts).valid)
        return ok_status();
    return AppError::make(ErrorCode::unauthorized, sign_in_first_message);
}

bool is_gate_refusal(const AppError& error) {
    // Both the code and the exact message must match, so other unauthorized errors such as wrong
    // credentials or a lockout are not taken for the gate.
    return error.code() == ErrorCode::unauthorized && error.message() == sign_in_first_message;
}

void end_session(Accounts& accounts) {
    {
        auto cache = accounts.session.lock();
        *cache = SessionCache{SessionCache::State::none, 0, false};
    }
    accounts.session_end_hooks.run();
}

Result<AccountStatus> account_status_of(Accounts& accounts) {
    std::optional<Stored> record;
    {
        std::lock_guard file(accounts.file_lock);
        VELOR_TRY(record, read_account_file(accounts.file()));
    }
    SessionCheck session = is_signed_in(accounts);
    AccountStatus status;
    status.exists = record.has_value();
    // A valid session without an account file reports not signed in. The file is read first and
    // outside the session check's lock.
    status.signed_in = status.exists && session.valid;
    if (status.signed_in)
        status.session_until = session.until;
    if (record)
        status.profile = Profile{record->first_name, record->last_name, record->user_name};
    if (status.signed_in)
        status.needs_new_authenticator = *accounts.needs_new_authenticator.lock();
    return status;
}

bool AccountCell::set(std::shared_ptr<Accounts> accounts) {
    std::lock_guard lock(mutex_);
    // The first set wins, and a later call leaves the stored pointer as it is.
    if (accounts_)
        return false;
    accounts_ = std::move(accounts);
    return true;
}

std::shared_ptr<Accounts> AccountCell::get() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

AccountCell& process_account_cell() {
    static AccountCell cell;
    return cell;
}

Status require_signed_in(const AccountCell& cell) {
    auto accounts = cell.get();
    // Until set-up fills the cell, every caller is refused with the same gate message.
    if (!accounts)
        return AppError::make(ErrorCode::unauthorized, sign_in_first_message);
    return require_signed_in(*accounts);
}

Status require_signed_in() {
    return require_signed_in(process_account_cell());
}

void notice_session_expiry(Accounts& accounts) {
    bool run = false;
    {
        auto cache = accounts.session.lock();
        // The check and the mark happen under the lock, and the hooks run after it is dropped, so
        // no lock is held during a hook.
        run = claim_session_end(*cache, accounts.clock());
    }
    if (run)
        accounts.session_end_hooks.run();
}

boost::asio::awaitable<void> watch_session_expiry(std::weak_ptr<Accounts> accounts,
                                                  runtime::Duration interval) {
    for (;;) {
        // The clock is taken only while the state is alive. Once the weak pointer expires, the
        // loop ends before sleeping again.
        runtime::Clock* clock = nullptr;
        if (auto state = accounts.lock())
            clock = &state->clock();
        if (!clock)
            co_return;
        co_await clock->sleep_for(interval);
        // The state is locked again after the sleep, so the coroutine does not keep it alive
        // across the wait.
        if (auto state = accounts.lock())
            notice_session_expiry(*state);
    }
}

} // namespace velor::account
