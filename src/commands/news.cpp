// Command bodies of the news page: the news report, a cluster's news, marking items read and
// opening an item's link.
#include <boost/asio/awaitable.hpp>

#include "account/session.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "lib.hpp"
#include "news/cluster.hpp"
#include "news/marks.hpp"
#include "news/report.hpp"
#include "news/store.hpp"
#include "preferences.hpp"

namespace velor::commands {

namespace {

namespace asio = boost::asio;

// Loads the whole preferences record on the blocking pool so file access stays off the coroutine's
// thread, then keeps only its news part. A load error is passed back unchanged.
asio::awaitable<Result<preferences::NewsPreferences>> news_preferences(CallContext& context) {
    const auto& store = context.state<PreferencesStore>();
    auto loaded = co_await context.blocking([&] { return load_preferences(store); });
    if (!loaded.ok())
        co_return std::move(loaded).error();
    co_return std::move(loaded).value().news;
}

// Sign-in is checked before anything is loaded, so a signed-out call does no preference or store
// work.
asio::awaitable<BodyResult> news_report(CallContext& context) {
    VELOR_CO_CHECK(account::require_signed_in());
    VELOR_CO_TRY(auto preferences, co_await news_preferences(context));
    // The "force" flag goes straight to run_news_report, and the finished report text is returned
    // raw, without being parsed again.
    VELOR_CO_TRY(auto report, co_await news::run_news_report(context.state<news::NewsStore>(),
                                                             preferences, context.boolean("force"),
                                                             context.runtime().blocking_pool()));
    co_return BodyOutput::raw(std::move(report));
}

// Builds the cluster's news in three steps: first the cluster facts, then the components derived
// from them, then the report for those components. Preferences are loaded only after the facts are
// read.
asio::awaitable<BodyResult> news_cluster(CallContext& context) {
    VELOR_CO_CHECK(account::require_signed_in());
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    auto& store = context.state<news::NewsStore>();
    // The facts come back as a plain value, not a Result, so nothing here can fail the call at
    // this step. Only the releases named in the store's helm_releases setting are passed along to
    // be read.
    auto facts = co_await news::read_cluster_facts(connected, store.settings().helm_releases);
    auto components =
        news::cluster_components(facts.git_version, facts.nodes, facts.releases, facts.images);
    VELOR_CO_TRY(auto preferences, co_await news_preferences(context));
    auto records = co_await news::build_cluster_report(store, preferences, components,
                                                       context.runtime().blocking_pool());
    co_return BodyOutput::raw(
        common::write_compact(news::cluster_news_report_json(components, std::move(records))));
}

asio::awaitable<BodyResult> news_mark_read(CallContext& context) {
    VELOR_CO_CHECK(account::require_signed_in());
    // The id list goes to mark_news_read as given. Its status is the command's only outcome, and
    // success returns an empty body.
    VELOR_CO_CHECK(co_await news::mark_news_read(
        context.state<news::NewsStore>(), context.texts("ids"), context.runtime().blocking_pool()));
    co_return BodyOutput{};
}

asio::awaitable<BodyResult> news_open(CallContext& context) {
    VELOR_CO_CHECK(account::require_signed_in());
    auto& store = context.state<news::NewsStore>();
    const auto& id = context.text("id");
    auto& blocking = context.runtime().blocking_pool();
    // The link is looked up first, so an unknown id fails before anything is marked read.
    VELOR_CO_TRY(auto link, co_await news::find_news_link(store, id, blocking));
    const std::vector<std::string> opened{id};
    // The item is marked read before the browser is opened. If the browser then fails, the item
    // stays read.
    VELOR_CO_CHECK(co_await news::mark_news_read(store, opened, blocking));
    Shell& shell = context.shell();
    // open_external runs on the blocking pool. An engaged result is the failure text, and it
    // becomes the error detail.
    auto failure = co_await context.blocking([&] { return shell.open_external(link); });
    if (failure)
        co_return AppError::make(ErrorCode::io, "The browser could not be opened.")
            .with_detail(std::move(*failure));
    co_return BodyOutput{};
}

} // namespace

void register_news_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("news_report", news_report);
    dispatcher.register_task("news_cluster", news_cluster);
    dispatcher.register_task("news_mark_read", news_mark_read);
    dispatcher.register_task("news_open", news_open);
}

} // namespace velor::commands
