// The bodies of the preferences commands and of the notes commands (the two records the
// front end stores whole), and the readers of the Preferences and TerminalProfile arguments.
#include "preferences.hpp"
#include "account/session.hpp"
#include "app_settings.hpp"
#include "commands/register.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "notes.hpp"

namespace velor::commands {

namespace {

namespace asio = boost::asio;

// Start on login follows the record being saved, switched only once every check of the save
// has passed; when the write then fails, it is switched back.
SaveEffects start_on_login_effects() {
    SaveEffects effects;
    effects.apply = [](const Preferences& current, const Preferences& next) -> Status {
        if (current.app.start_on_login == next.app.start_on_login)
            return ok_status();
        return set_start_on_login(next.app.start_on_login);
    };
    effects.undo = [](const Preferences& current, const Preferences& next) {
        if (current.app.start_on_login != next.app.start_on_login)
            (void)set_start_on_login(current.app.start_on_login);
    };
    return effects;
}

// Saves the record with its start-on-login switch, then makes its proxy the app-wide one.
// The blocking jobs capture by reference only: what they use lives in this coroutine's frame
// (GCC 12 may destroy a temporary with owning captures in a co_await expression twice).
asio::awaitable<BodyResult> save_and_apply(CallContext& context, Preferences record) {
    const auto& store = context.state<PreferencesStore>();
    auto saved = co_await context.blocking(
        [&] { return save_preferences(store, record, start_on_login_effects()); });
    if (!saved.ok())
        co_return std::move(saved).error();
    apply_proxy_setting(*saved);
    co_return BodyOutput::raw(preferences::write_preferences_json(*saved));
}

asio::awaitable<BodyResult> preferences_get(CallContext& context) {
    const auto& store = context.state<PreferencesStore>();
    auto loaded = co_await context.blocking([&] { return load_preferences(store); });
    if (!loaded.ok())
        co_return std::move(loaded).error();
    co_return BodyOutput::raw(preferences::write_preferences_json(*loaded));
}

asio::awaitable<BodyResult> preferences_set(CallContext& context) {
    VELOR_CO_CHECK(account::require_signed_in());
    co_return co_await save_and_apply(context, context.record<Preferences>("preferences"));
}

asio::awaitable<BodyResult> preferences_reset(CallContext& context) {
    log::info("velor_lib::commands::preferences", "preferences reset");
    VELOR_CO_CHECK(account::require_signed_in());
    co_return co_await save_and_apply(context, Preferences{});
}

BodyResult notes_get(CallContext& context) {
    VELOR_CHECK(account::require_signed_in());
    VELOR_TRY(auto notes, load_notes(context.state<NotesStore>()));
    return BodyOutput::raw(write_notes_json(notes));
}

BodyResult notes_set(CallContext& context) {
    VELOR_CHECK(account::require_signed_in());
    VELOR_CHECK(save_notes(context.state<NotesStore>(), context.record<Notes>("notes")));
    return BodyOutput{};
}

// Elements of the argument's lists that cannot be read are left out, with a warning each.
common::Outcome<Preferences> read_preferences_argument(const nlohmann::json& value) {
    preferences::DroppedEntries dropped;
    auto record = preferences::read_preferences_value(value, &dropped);
    preferences::log_dropped_entries(dropped);
    return record;
}

} // namespace

void register_preferences_bodies(Dispatcher& dispatcher) {
    dispatcher.register_record<Preferences>("Preferences", read_preferences_argument);
    dispatcher.register_record<preferences::TerminalProfile>("TerminalProfile",
                                                             preferences::read_terminal_profile);
    dispatcher.register_record<Notes>("Notes", read_notes_value);
    dispatcher.register_task("preferences_get", preferences_get);
    dispatcher.register_task("preferences_set", preferences_set);
    dispatcher.register_task("preferences_reset", preferences_reset);
    dispatcher.register_sync("notes_get", notes_get);
    dispatcher.register_sync("notes_set", notes_set);
}

} // namespace velor::commands
