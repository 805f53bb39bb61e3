/*
 * Carries the page's calls through the access check to either the shell route or the command
 * route, and carries answers back. BridgeLink is shared by the bridge, every BridgePage and every
 * reply closure. It holds a document counter and a mutex-guarded pointer to the bridge, which the
 * bridge's destructor clears. Each answer or channel event is queued onto the bridge's thread and
 * emitted only if the generation it captured still equals the link's current one, so a reloaded
 * page gets nothing meant for its predecessor.
 */
#include "desktop/bridge.hpp"
#include "common/json_read.hpp"

#include <QMetaObject>
#include <QWebEnginePage>

#include "context/app_context.hpp"
#include "desktop/asset_scheme.hpp"

namespace velor::desktop {

namespace {

QString qstring(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

CallResult rejected(std::string text) {
    return {CallResult::Kind::rejected, std::move(text)};
}

} // namespace

void BridgeLink::post(std::function<void(Bridge&)> fn) {
    // The lock is held across the queuing, so detach cannot clear the pointer between the check
    // and the invoke; the lambda itself runs later on the bridge's thread.
    std::lock_guard lock(mutex_);
    if (!bridge_)
        return;
    Bridge* bridge = bridge_;
    QMetaObject::invokeMethod(
        bridge, [bridge, fn = std::move(fn)] { fn(*bridge); }, Qt::QueuedConnection);
}

void BridgeLink::detach() {
    std::lock_guard lock(mutex_);
    bridge_ = nullptr;
}

bool BridgePage::send_channel(std::uint32_t channel, std::string json_text) {
    if (!current())
        return false;
    // The early check spares queuing for an old document; the check inside still matters because a
    // reload can land between queuing and running.
    link_->post([generation = generation_, channel, text = std::move(json_text)](Bridge& b) {
        if (b.generation() == generation)
            emit b.channelMessage(static_cast<double>(channel), qstring(text));
    });
    return true;
}

Reply BridgePage::reply_for(double call_id) const {
    // The closure keeps the link alive by shared pointer, so a reply called on a worker after the
    // bridge is gone finds the link detached and posts nothing.
    return [link = link_, generation = generation_, call_id](CallResult result) {
        link->post([generation, call_id, result = std::move(result)](Bridge& b) {
            if (b.generation() == generation)
                emit b.replied(call_id, result.kind == CallResult::Kind::resolved,
                               qstring(result.json()));
        });
    };
}

Bridge::Bridge(const context::CommandAccessTable& access, QWebEnginePage* page, ShellRoute shell,
               CommandRoute commands, QObject* parent)
    : QObject(parent), access_(access), page_(page), shell_(std::move(shell)),
      commands_(std::move(commands)), link_(std::make_shared<BridgeLink>(this)) {
    // The constructor's call takes generation 1; the page's first loadStarted then moves to 2.
    new_document();
}

Bridge::~Bridge() {
    link_->detach();
}

void Bridge::new_document() {
    document_ = std::make_shared<BridgePage>(link_, link_->next_generation());
}

void Bridge::send_app_event(std::string name, std::string json_payload) {
    link_->post([name = std::move(name), json = std::move(json_payload)](Bridge& b) {
        emit b.appEvent(qstring(name), qstring(json));
    });
}

void Bridge::call(const QString& key, const QString& payload, double callId) {
    const std::string name = key.toStdString();
    // The reply is bound before any check, so refusals also go to the calling document.
    Reply reply = document_->reply_for(callId);
    // The bridge lives only in the main window's page; its origin decides whether the page is
    // one of ours.
    const context::Caller caller{context::main_window_label, context::main_window_label,
                                 is_asset_url(page_->url())};
    if (auto refusal = context::check_access(access_, name, caller)) {
        reply(rejected(std::move(*refusal)));
        return;
    }
    if (key.startsWith("plugin:")) {
        // Malformed JSON is not an error here: the shell key gets an empty object instead.
        auto args = common::peer_json_or_discarded(payload.toStdString());
        shell_(key, args.is_discarded() ? nlohmann::json::object() : args, std::move(reply));
        return;
    }
    // The current document goes along as the origin, so channel events the command sends carry its
    // generation.
    commands_(name, payload.toStdString(), document_, std::move(reply));
}

} // namespace velor::desktop
