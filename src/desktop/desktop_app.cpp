/*
 * Assembles and runs the desktop program. The free run() prepares Qt, builds the context
 * off-thread and hands it to Desktop. Desktop::run settles the single-instance question, builds
 * the runtime, the web profile and the hidden main window with its bridge, then enters the event
 * loop. The ready step adds set-up, tray and splash, and the main window is shown once, by
 * whichever comes first: the page load plus the rest of the splash time, or the splash fallback
 * timer. Page commands run in order on one asio strand off the GUI thread; shell keys run on the
 * GUI thread.
 */
#include "desktop/desktop_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>

#include "context/app_context.hpp"
#include "desktop/asset_scheme.hpp"
#include "desktop/bridge.hpp"
#include "desktop/context_thread.hpp"
#include "desktop/e2e_hook.hpp"
#include "desktop/embedded_assets.hpp"
#include "desktop/navigation.hpp"
#include "desktop/qt_shell.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/splash_timing.hpp"
#include "desktop/tray.hpp"
#include "desktop/window_state.hpp"
#include "desktop/windows.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "session_hooks.hpp"

namespace velor::desktop {

namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "velor_lib::desktop";
// How long the exit handler may take to end sessions and remove node-shell pods.
constexpr std::chrono::milliseconds exit_bound{5000};

// Remote debugging of the pages is for development builds only.
void forbid_remote_debugging() {
#ifdef NDEBUG
    // Both routes are removed before QApplication starts the web engine: the environment variable,
    // and any remote-debugging switch among the Chromium flags.
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains("remote-debugging")) {
        QList<QByteArray> kept;
        // Flags are split on single spaces and any one containing the text is dropped, e.g. "--a
        // --remote-debugging-port=9222 --b" becomes "--a --b".
        for (const auto& flag : flags.split(' ')) {
            if (!flag.contains("remote-debugging"))
                kept << flag;
        }
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.join(' '));
    }
#endif
}

QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The answer for shell keys that have nothing to return: a resolved call whose JSON text is null.
CallResult resolved_null() {
    return {CallResult::Kind::resolved, "null"};
}

class Desktop {
public:
    explicit Desktop(context::ApplicationContext ctx) : ctx_(std::move(ctx)) {}
    int run();

private:
    void build_runtime();
    void build_profile();
    void build_main_window();
    void ready();
    void create_tray();
    void create_splash();
    void show_main_window();
    void open_main_window();
    void on_page_load_started();
    void on_main_load_finished(bool ok);
    void on_tray(TrayItem item);
    void shell_key(const QString& key, const nlohmann::json& args, Reply reply);
    void dispatch(std::string name, std::string payload, std::shared_ptr<Page> page, Reply reply);
    void restore_main_state();
    void save_main_state();
    WebPage* new_page();

    context::ApplicationContext ctx_;
    QObject gui_; // the GUI-thread target that work from other threads is carried to
    std::unique_ptr<runtime::Runtime> runtime_;
    // Optional because the strand needs the runtime's io_context, which exists only once
    // build_runtime has run.
    std::optional<asio::strand<asio::io_context::executor_type>> calls_;
    std::shared_ptr<QtShell> shell_;
    std::shared_ptr<App> app_;
    std::shared_ptr<Dispatcher> dispatcher_;
    QWebEngineProfile* profile_ = nullptr;
    MainWindow* main_ = nullptr;
    Bridge* bridge_ = nullptr;
    QPointer<SplashWindow> splash_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<E2eHook> e2e_;
    // Its claim() lets only the first caller of show_main_window show the window; the e2e hook
    // reads shown() through a lambda.
    ShowOnce main_shown_;
    // Set when the splash first opens; the delay before showing the main window is measured from
    // it.
    std::optional<Clock::time_point> splash_opened_at_;
    std::filesystem::path window_state_file_;
};

int Desktop::run() {
    instance_ = std::make_unique<SingleInstance>(
        instance_socket_path(qstr(ctx_.configuration.app_identifier)),
        [this](const QStringList&, const QString&) {
            // A second start: its arguments are not used; the running window comes forward.
            if (!main_)
                return;
            main_->bring_forward();
            if (e2e_)
                e2e_->second_start();
        });
    // handed_over ends this process with 0 before anything is built, since a running instance took
    // the start; a failed check is logged and the program goes on as if it were the first.
    switch (instance_->start(QCoreApplication::arguments(), QDir::currentPath())) {
    case SingleInstance::Outcome::handed_over:
        return 0;
    case SingleInstance::Outcome::failed:
        std::fprintf(stderr, "single-instance: %s; starting anyway\n",
                     instance_->error().toUtf8().constData());
        break;
    case SingleInstance::Outcome::first:
        break;
    }
    build_runtime();
    build_profile();
    build_main_window();
    // Bound to aboutToQuit, so the window state is saved and sessions ended whichever way the loop
    // ends, while main_ and app_ still exist.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] {
        save_main_state();
        end_sessions_on_exit(*app_, exit_bound);
    });
    // A zero-delay timer holds ready() until exec() has started the loop, so a failing set-up can
    // end it with QCoreApplication::exit(1).
    QTimer::singleShot(0, &gui_, [this] { ready(); });
    const int code = QApplication::exec();
    // Pages go before their profile, and the runtime's tasks end before the states they use.
    delete splash_.data();
    delete main_;
    main_ = nullptr;
    runtime_->stop();
    return code;
}

void Desktop::build_runtime() {
    runtime_ = std::make_unique<runtime::Runtime>();
    // Calls from the page run one after another, in arrival order, off the GUI thread: sync
    // commands read and write files, which must not hold up the windows.
    calls_.emplace(asio::make_strand(runtime_->context()));
    // The shell is given gui_ as its target; the same shell_ pointer is later handed to jobs on
    // the blocking pool.
    shell_ = std::make_shared<QtShell>(&gui_);
    app_ = std::make_shared<App>(*runtime_, shell_);
    register_entry_states(*app_);
    session_hooks(*app_);
    dispatcher_ = make_dispatcher(app_);
}

void Desktop::build_profile() {
    // Parented to gui_, so the profile lives until Desktop itself goes; run() deletes the pages'
    // windows before that.
    profile_ = new QWebEngineProfile(QStringLiteral("velor"), &gui_);
    // The pages' own storage lives beside the logs, in the folder named after the identifier;
    // pages come from memory, so there is nothing to cache.
    if (auto folders = resolve_app_folders(); folders.ok())
        profile_->setPersistentStoragePath(QString::fromStdString(
            (folders->local / ctx_.configuration.app_identifier / "webview").string()));
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->installUrlSchemeHandler(
        QByteArray(asset_scheme.data(), asset_scheme.size()),
        new AssetSchemeHandler(ctx_.assets, ctx_.configuration.content_policy, profile_));
    auto* settings = profile_->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    // The front end may not add to or change Object.prototype.
    QWebEngineScript freeze;
    freeze.setName("velor-freeze-prototype");
    // Injected at document creation in the main world and in every frame, so it runs before any
    // page script can reach the prototype.
    freeze.setInjectionPoint(QWebEngineScript::DocumentCreation);
    freeze.setWorldId(QWebEngineScript::MainWorld);
    freeze.setRunsOnSubFrames(true);
    freeze.setSourceCode("Object.freeze(Object.prototype);");
    profile_->scripts()->insert(freeze);
}

WebPage* Desktop::new_page() {
    // Each page gets a callback that opens a URL with the system; it runs on the blocking pool so
    // a slow opener does not stall the GUI, and a failure is only logged.
    return new WebPage(profile_, [this](const QUrl& url) {
        const std::string target = url.toString(QUrl::FullyEncoded).toStdString();
        asio::post(runtime_->blocking_pool(), [shell = shell_, target] {
            if (auto error = shell->open_external(target))
                log::warn(log_target, "could not open a link", {{"error", *error}});
        });
    });
}

void Desktop::build_main_window() {
    // The main window's settings must exist in the context: the pointer is used without a check.
    const context::WindowSettings* settings = ctx_.window(context::main_window_label);
    main_ = new MainWindow(*settings, new_page());
    main_->setWindowIcon(QApplication::windowIcon());
    WebPage* page = main_->page();
    // The bridge is a child of main_, so deleting main_ in run() deletes it and detaches its link.
    bridge_ = new Bridge(
        ctx_.access_authority.command_access, page,
        [this](const QString& key, const nlohmann::json& args, Reply reply) {
            shell_key(key, args, std::move(reply));
        },
        [this](std::string name, std::string payload, std::shared_ptr<Page> origin, Reply reply) {
            dispatch(std::move(name), std::move(payload), std::move(origin), std::move(reply));
        },
        main_);
    // The channel is a child of the page and publishes the bridge as "velor", the name the page's
    // script looks up through qwebchannel.js.
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("velor"), bridge_);
    page->setWebChannel(channel);
    shell_->attach(main_, bridge_);
    e2e_ = E2eHook::from_environment(main_, [this] { return main_shown_.shown(); });
    if (e2e_)
        e2e_->prepare(profile_);
    QObject::connect(page, &QWebEnginePage::loadStarted, main_, [this] {
        // new_document comes first, so answers still queued for the old document are dropped
        // before the session reset is queued.
        bridge_->new_document();
        on_page_load_started();
    });
    QObject::connect(page, &QWebEnginePage::loadFinished, main_,
                     [this](bool ok) { on_main_load_finished(ok); });
    restore_main_state();
    // Loading starts before the loop runs; the window stays hidden until show_main_window.
    page->load(asset_url(qstr(settings->url)));
}

// Runs when the event loop is ready, before any window event is handled.
void Desktop::ready() {
    // On failure the message is printed as "message: detail", or only "message" when there is no
    // detail, and the loop ends with 1 before the tray and splash exist.
    auto status = setup_app(app_);
    if (!status.ok()) {
        const auto& e = status.error();
        std::fprintf(stderr, "%s%s%s\n", e.message().c_str(), e.detail() ? ": " : "",
                     e.detail().value_or("").c_str());
        QCoreApplication::exit(1);
        return;
    }
    create_tray();
    create_splash();
}

void Desktop::create_tray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log::warn(log_target, "no system tray: closing the main window quits Velor");
        // Without a tray there would be no way back to a hidden window, so closing it must quit.
        main_->set_close_hides(false);
        return;
    }
    tray_ = std::make_unique<Tray>(ctx_.window_icon, [this](TrayItem item) { on_tray(item); });
    tray_->show();
}

void Desktop::create_splash() {
    // The fallback starts before the splash is built, so its 10 s run from just before the
    // splash appears.
    QTimer::singleShot(splash_fallback_time, &gui_, [this] { show_main_window(); });
    WebPage* page = new_page();
    // The splash page's loads also queue a session reset; this page gets no bridge.
    QObject::connect(page, &QWebEnginePage::loadStarted, [this] { on_page_load_started(); });
    splash_ = new SplashWindow(page);
    page->load(asset_url("splash.html"));
    splash_->show();
    // Only the first opening counts, should the splash ever be created again.
    if (!splash_opened_at_)
        splash_opened_at_ = Clock::now();
}

void Desktop::show_main_window() {
    // The load path and the fallback timer both call here; whichever comes second returns at once.
    if (!main_shown_.claim())
        return;
    main_->show();
    main_->raise();
    main_->activateWindow();
    if (!main_->isVisible())
        log::warn(log_target, "could not show the main window: it stayed hidden");
    // The splash is closed only if it still exists; the QPointer is null once it has been deleted.
    if (splash_)
        splash_->close();
}

void Desktop::open_main_window() {
    main_->bring_forward();
}

void Desktop::on_page_load_started() {
    // After the calls the old page still had queued, before the first call of the new one.
    asio::post(*calls_, [app = app_] { reset_sessions_on_reload(*app); });
}

void Desktop::on_main_load_finished(bool ok) {
    if (e2e_)
        e2e_->page_loaded(ok);
    if (!should_schedule_show({true, true}, main_shown_))
        return;
    // The wait comes from the splash's opening time and now, so a fast load still leaves the
    // splash up for the rest of its time.
    auto wait = remaining_splash_time(splash_opened_at_, Clock::now());
    QTimer::singleShot(wait, &gui_, [this] { show_main_window(); });
}

void Desktop::on_tray(TrayItem item) {
    // Every tray item other than open quits with code 0.
    if (item == TrayItem::open)
        open_main_window();
    else
        QApplication::exit(0);
}

void Desktop::shell_key(const QString& key, const nlohmann::json& args, Reply reply) {
    if (key == "plugin:window|minimize") {
        main_->showMinimized();
    } else if (key == "plugin:window|toggle_maximize") {
        main_->toggle_maximized();
    } else if (key == "plugin:window|close") {
        // Deferred to a later loop turn, so this call first replies null and returns before the
        // window closes or the loop ends.
        QTimer::singleShot(0, main_, [this] { main_->close(); });
    } else if (key == "plugin:window|destroy") {
        QTimer::singleShot(0, &gui_, [] { QApplication::exit(0); });
    } else if (key == "plugin:window|start_dragging") {
        // A window without a native handle, or one whose window system refuses the move, rejects
        // the call instead of resolving null.
        if (QWindow* window = main_->windowHandle(); !window || !window->startSystemMove()) {
            reply({CallResult::Kind::rejected, "The window cannot be moved by dragging here."});
            return;
        }
    } else if (key == "plugin:dialog|open") {
        // The dialog answers through its own callback when the user is done, so the null reply
        // below is skipped.
        show_file_dialog(main_, dialog_request_from_page(args),
                         [reply](DialogAnswer answer) { reply(dialog_reply(answer)); });
        return;
    } else {
        reply({CallResult::Kind::rejected, "Command " + key.toStdString() + " not found"});
        return;
    }
    reply(resolved_null());
}

void Desktop::dispatch(std::string name, std::string payload, std::shared_ptr<Page> origin,
                       Reply reply) {
    // Every call goes through the one strand, so a reload's session reset queued by
    // on_page_load_started runs between the old page's calls and the new page's.
    asio::post(*calls_, [dispatcher = dispatcher_, name = std::move(name),
                         payload = std::move(payload), origin = std::move(origin),
                         reply = std::move(reply)]() mutable {
        // An unknown name makes invoke return false, and the call is rejected as "Command <name>
        // not found".
        if (!dispatcher->invoke(name, Payload::from_text(payload), std::move(origin), reply))
            reply({CallResult::Kind::rejected, "Command " + name + " not found"});
    });
}

void Desktop::restore_main_state() {
    auto folders = resolve_app_folders();
    if (!folders.ok())
        return;
    // Left empty when the folders cannot be resolved, which makes save_main_state do nothing.
    window_state_file_ = window_state_path(folders->roaming / ctx_.configuration.app_identifier);
    auto states = load_window_states(window_state_file_);
    auto it = states.find(context::main_window_label);
    if (it == states.end())
        return;
    // Each screen's available area goes to restored_geometry so a saved rect can be fitted to the
    // screens there are now.
    std::vector<Rect> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->availableGeometry();
        screens.push_back({g.x(), g.y(), g.width(), g.height()});
    }
    auto geometry =
        restored_geometry(it->second, screens, main_->minimumWidth(), main_->minimumHeight());
    main_->resize(geometry.width, geometry.height);
    if (geometry.has_position)
        main_->move(geometry.x, geometry.y);
    // Maximized and full screen are separate flags and may both be set.
    Qt::WindowStates state = Qt::WindowNoState;
    if (it->second.maximized)
        state |= Qt::WindowMaximized;
    if (it->second.fullscreen)
        state |= Qt::WindowFullScreen;
    main_->setWindowState(state);
}

void Desktop::save_main_state() {
    if (window_state_file_.empty() || !main_)
        return;
    // normalGeometry is the size the window returns to from maximized or full screen; the current
    // geometry stands in when Qt has no valid one.
    const QRect normal =
        main_->normalGeometry().isValid() ? main_->normalGeometry() : main_->geometry();
    // A maximized or full-screen window sits at the screen's corner, so the normal position is
    // kept instead.
    const QPoint pos =
        main_->isMaximized() || main_->isFullScreen() ? normal.topLeft() : main_->pos();
    WindowStateRecord r;
    r.width = normal.width();
    r.height = normal.height();
    r.x = r.prev_x = pos.x();
    r.y = r.prev_y = pos.y();
    r.maximized = main_->isMaximized();
    r.fullscreen = main_->isFullScreen();
    r.visible = main_->isVisible();
    r.decorated = !(main_->windowFlags() & Qt::FramelessWindowHint);
    // The file is read again and only the main window's entry replaced, so any other entries in it
    // are kept.
    auto states = load_window_states(window_state_file_);
    states[std::string(context::main_window_label)] = r;
    if (auto saved = save_window_states(window_state_file_, states); !saved.ok())
        log::warn(log_target, "could not save the window state",
                  {{"error", saved.error().detail().value_or(saved.error().message())}});
}

} // namespace

namespace {

// The program's path as it was at start: an installed update has put the new program there
// (while /proc/self/exe follows the old file to where it was moved aside).
std::string program_path() {
    std::error_code ec;
    // Read once at start and kept, since the link may point elsewhere by the time a restart is
    // wanted.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

void restart_after_update(const std::string& program, char** argv) {
    ::execv(program.c_str(), argv);
    // The log writer has ended with the application: say it where a starter can see it.
    std::fprintf(stderr, "velor: restart after the update failed: %s\n", std::strerror(errno));
}

} // namespace

int run(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    const std::string program = program_path();
    // The environment must be set before QApplication exists, since the web engine reads it as it
    // starts.
    forbid_remote_debugging();
    register_asset_scheme();
    QApplication::setApplicationName("Velor");
    QApplication::setDesktopFileName("velor");
    QApplication qt(argc, argv);
    // Closing the main window hides it to the tray instead, so the loop ends only through an
    // explicit exit.
    QApplication::setQuitOnLastWindowClosed(false);
    QIcon icon;
    for (int size : {32, 128, 256})
        icon.addFile(QString(":/icons/velor-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    // A failed build never returns here: build_context_on_thread ends the process.
    auto ctx = build_context_on_thread([] { return context::generate_context(embedded_assets()); });
    int status = 0;
    {
        // The scope ends Desktop, its windows and its runtime before any restart replaces the
        // process.
        Desktop desktop(std::move(ctx));
        status = desktop.run();
    }
    // Checked only after the loop and teardown, so a restart begins from a program that has
    // finished its work.
    if (QtShell::restart_requested())
        restart_after_update(program, argv);
    return status;
}

} // namespace velor::desktop
