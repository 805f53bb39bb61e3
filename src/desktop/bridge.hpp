// The main page's bridge to the backend, published to the page as the QWebChannel object
// "velor". The page calls `call(key, payload, callId)`; the answer comes back on `replied`,
// per-call channel events on `channelMessage`, app events on `appEvent`. Every call passes the
// access check first. Replies and channel events carry the document they belong to: once the
// page starts loading a new document, nothing of the old one reaches it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "lib.hpp"

class QWebEnginePage;

namespace velor::desktop {

class Bridge;

// What outlives the bridge on other threads: the way back to it and the current document.
class BridgeLink {
public:
    explicit BridgeLink(Bridge* bridge) : bridge_(bridge) {}
    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t next_generation() { return ++generation_; }
    // Runs `fn` on the bridge's thread with the bridge, unless the bridge is gone.
    void post(std::function<void(Bridge&)> fn);
    void detach();

private:
    std::mutex mutex_;
    Bridge* bridge_;
    std::atomic<std::uint64_t> generation_{0};
};

// One document of the main page: the origin of its calls, with the channels they passed.
class BridgePage : public Page {
public:
    BridgePage(std::shared_ptr<BridgeLink> link, std::uint64_t generation)
        : link_(std::move(link)), generation_(generation) {}
    bool send_channel(std::uint32_t channel, std::string json_text) override;
    // The reply of call `call_id` of this document.
    Reply reply_for(double call_id) const;
    bool current() const { return link_->generation() == generation_; }

private:
    std::shared_ptr<BridgeLink> link_;
    std::uint64_t generation_;
};

class Bridge : public QObject {
    Q_OBJECT
public:
    // A call of a shell key ("plugin:..."), on the GUI thread, with its arguments.
    using ShellRoute =
        std::function<void(const QString& key, const nlohmann::json& args, Reply reply)>;
    // A call of a program command, to be run off the GUI thread.
    using CommandRoute = std::function<void(std::string name, std::string payload,
                                            std::shared_ptr<Page> page, Reply reply)>;

    Bridge(const context::CommandAccessTable& access, QWebEnginePage* page, ShellRoute shell,
           CommandRoute commands, QObject* parent = nullptr);
    ~Bridge() override;

    // The page started loading a new document.
    void new_document();
    // Sends an app event to the current document (any thread).
    void send_app_event(std::string name, std::string json_payload);
    std::uint64_t generation() const { return link_->generation(); }

public slots:
    void call(const QString& key, const QString& payload, double callId);

signals:
    void replied(double callId, bool ok, const QString& json);
    void channelMessage(double channelId, const QString& json);
    void appEvent(const QString& name, const QString& json);

private:
    const context::CommandAccessTable& access_;
    QWebEnginePage* page_;
    ShellRoute shell_;
    CommandRoute commands_;
    std::shared_ptr<BridgeLink> link_;
    std::shared_ptr<BridgePage> document_;
};

} // namespace velor::desktop
