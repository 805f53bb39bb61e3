/*
 * Drives an end-to-end run only when VELOR_E2E_SCRIPT is set. prepare injects a recorder of
 * content-policy violations, page_loaded runs the script in the main page once, and a 100 ms poll
 * reads the script's result, its screenshot requests and its click or resize requests. Each
 * outcome is printed to stdout as a line starting with VELOR_E2E_ and flushed at once, and finish
 * ends the loop with 0 or 1. A deadline started in the constructor prints a timed-out result if
 * nothing finishes first.
 */
#include "desktop/e2e_hook.hpp"

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QWebEngineView>
#include <QRegularExpression>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "desktop/windows.hpp"

namespace velor::desktop {

namespace {

// A picture of a page that has not painted yet is one colour throughout.
bool is_blank(const QImage& image) {
    // A null image counts as blank, so a grab that failed is never saved as a match.
    if (image.isNull())
        return true;
    const QRgb first = image.pixel(0, 0);
    // Every 7th pixel in each direction is compared with the top-left one, e.g. a 700x700 grab
    // checks 100x100 = 10000 pixels.
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            if (image.pixel(x, y) != first)
                return false;
        }
    }
    return true;
}

} // namespace

std::unique_ptr<E2eHook> E2eHook::from_environment(MainWindow* main,
                                                   std::function<bool()> main_shown) {
    const QString script = qEnvironmentVariable("VELOR_E2E_SCRIPT");
    if (script.isEmpty())
        return nullptr;
    bool ok = false;
    // The timeout is 60000 ms when the variable is unset, unparsable or not positive.
    int timeout = qEnvironmentVariableIntValue("VELOR_E2E_TIMEOUT_MS", &ok);
    return std::unique_ptr<E2eHook>(new E2eHook(main, std::move(main_shown), script,
                                                qEnvironmentVariable("VELOR_E2E_SCREENSHOT"),
                                                qEnvironmentVariable("VELOR_E2E_SHOTS"),
                                                ok && timeout > 0 ? timeout : 60000));
}

E2eHook::E2eHook(MainWindow* main, std::function<bool()> main_shown, QString script,
                 QString screenshot, QString shots_dir, int timeout_ms)
    : main_(main), main_shown_(std::move(main_shown)), script_(std::move(script)),
      screenshot_(std::move(screenshot)), shots_dir_(std::move(shots_dir)),
      timeout_ms_(timeout_ms) {
    poll_.setInterval(100);
    connect(&poll_, &QTimer::timeout, this, &E2eHook::poll_result);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        std::printf("VELOR_E2E_RESULT {\"ok\":false,\"error\":\"timed out\"}\n");
        std::fflush(stdout);
        finish(1);
    });
    // The deadline starts at construction, so the page's load time counts against it.
    deadline_.start(timeout_ms_);
}

void E2eHook::prepare(QWebEngineProfile* profile) {
    QWebEngineScript recorder;
    recorder.setName("velor-e2e-csp");
    recorder.setInjectionPoint(QWebEngineScript::DocumentCreation);
    recorder.setWorldId(QWebEngineScript::MainWorld);
    recorder.setRunsOnSubFrames(false);
    // Violations pile up in window.__velorCsp as "directive uri" strings the script can read; only
    // the top frame records them.
    recorder.setSourceCode("window.__velorCsp = [];"
                           "document.addEventListener('securitypolicyviolation', (e) => "
                           "window.__velorCsp.push(e.violatedDirective + ' ' + e.blockedURI));");
    profile->scripts()->insert(recorder);
}

void E2eHook::page_loaded(bool ok) {
    // Only the first load runs the script; later loads and reloads are ignored.
    if (started_)
        return;
    started_ = true;
    if (!ok) {
        std::printf("VELOR_E2E_RESULT {\"ok\":false,\"error\":\"the main page did not load\"}\n");
        std::fflush(stdout);
        finish(1);
        return;
    }
    // The script runs as the body of an async function so it may await; its value or thrown error
    // ends up as a JSON string in window.__velorE2E, e.g. returning 5 gives {"ok":true,"value":5},
    // and undefined becomes null.
    const QString wrapped =
        QString(second_started_ ? "window.__velorSecondStart = true; " : "") +
        "window.__velorE2E = undefined; (async () => {" + script_ +
        "\n})().then((v) => { window.__velorE2E = JSON.stringify({ok: true, value: v === undefined "
        "? null : v}); }, (e) => { window.__velorE2E = JSON.stringify({ok: false, error: "
        "(e && e.message) || JSON.stringify(e)}); });";
    main_->page()->runJavaScript(wrapped);
    poll_.start();
}

void E2eHook::second_start() {
    std::printf("VELOR_E2E_SECOND_START\n");
    std::fflush(stdout);
    // The flag also goes into the wrapper page_loaded builds, should the page not have loaded yet.
    second_started_ = true;
    // Before the main page has loaded, the flag goes in with the test script.
    if (started_)
        main_->page()->runJavaScript("window.__velorSecondStart = true;");
}

void E2eHook::poll_result() {
    if (!shots_dir_.isEmpty())
        poll_shot();
    poll_ask();
    main_->page()->runJavaScript("window.__velorE2E", [this](const QVariant& value) {
        // Until the script finishes the value is not a string and the poll goes on; callbacks
        // already in flight after poll_ stops meet a non-empty result_ and print nothing twice.
        if (!result_.isEmpty() || value.typeId() != QMetaType::QString)
            return;
        result_ = value.toString();
        poll_.stop();
        std::printf("VELOR_E2E_RESULT %s\n", result_.toUtf8().constData());
        std::fflush(stdout);
        // A result that does not parse, or lacks ok, reads as false and exits with 1.
        const bool ok = QJsonDocument::fromJson(result_.toUtf8()).object().value("ok").toBool();
        if (screenshot_.isEmpty())
            finish(ok ? 0 : 1);
        else
            take_screenshot(100);
    });
}

// A picture the script asked for; the name may hold only letters, digits, '-' and '_'.
void E2eHook::poll_shot() {
    main_->page()->runJavaScript("window.__velorShot", [this](const QVariant& value) {
        if (value.typeId() != QMetaType::QString)
            return;
        const QString name = value.toString();
        // The same name is handled once; the script must set a new name to get another picture.
        if (name == last_shot_)
            return;
        last_shot_ = name;
        static const QRegularExpression safe("^[A-Za-z0-9_-]{1,64}$");
        const bool named = safe.match(name).hasMatch();
        // A name not matching the pattern is neither saved nor echoed back into the page.
        const bool saved =
            named && main_->grab().toImage().save(shots_dir_ + "/" + name + ".png", "PNG");
        std::printf("VELOR_E2E_SHOT %s %s\n", saved ? "saved" : "failed", name.toUtf8().constData());
        std::fflush(stdout);
        // A safe name needs no quoting; any other answer is false.
        main_->page()->runJavaScript("window.__velorShotDone = " +
                                     (named ? "'" + name + "'" : QString("false")) + ";");
    });
}

// A request of the script, each id once; ids count up from 1.
void E2eHook::poll_ask() {
    main_->page()->runJavaScript(
        "window.__velorAsk ? JSON.stringify(window.__velorAsk) : ''", [this](const QVariant& value) {
            const auto ask = QJsonDocument::fromJson(value.toString().toUtf8()).object();
            const int id = ask.value("id").toInt();
            // Ids not above the last handled one are ignored, and a missing or unparsable request
            // reads as id 0, so nothing happens.
            if (id <= last_ask_)
                return;
            last_ask_ = id;
            const QString what = ask.value("what").toString();
            if (what == "click")
                click_at(QPoint(ask.value("x").toInt(), ask.value("y").toInt()));
            else if (what == "resize")
                main_->resize(std::clamp(ask.value("width").toInt(), 320, 4000),
                              std::clamp(ask.value("height").toInt(), 240, 4000));
            // The id is acknowledged even when "what" is neither click nor resize.
            main_->page()->runJavaScript("window.__velorAskDone = " + QString::number(id) + ";");
        });
}

// The web view draws into a child widget, which is the one that takes the mouse.
void E2eHook::click_at(const QPoint& at) {
    QWidget* target = main_->view()->focusProxy();
    if (!target)
        target = main_->view();
    // The point is given in the view's coordinates and mapped into the target's, then to the
    // screen.
    const QPointF local = target->mapFrom(main_->view(), at);
    const QPointF global = target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Waits for the main window to be shown and its page to have drawn frames, then saves its
// picture once two grabs in a row agree: a window that was only just shown shows part of its
// page for a frame or two.
void E2eHook::take_screenshot(int attempts_left) {
    // Once the tries run out, the current grab is saved whatever it shows.
    if (attempts_left <= 0) {
        save_screenshot(main_->grab().toImage());
        return;
    }
    auto again = [this, attempts_left] {
        QTimer::singleShot(200, this,
                           [this, attempts_left] { take_screenshot(attempts_left - 1); });
    };
    if (!main_shown_() || !main_->isVisible()) {
        again();
        return;
    }
    if (!painted_) {
        // Animation frames run only while the page is on screen and drawing.
        main_->page()->runJavaScript(
            "if (window.__velorFrames === undefined) { window.__velorFrames = 0;"
            " const tick = () => { if (++window.__velorFrames < 3) requestAnimationFrame(tick); };"
            " requestAnimationFrame(tick); } window.__velorFrames >= 3",
            [this, again](const QVariant& value) {
                // painted_ stays false until the page reports three animation frames; once true
                // the frame check is not run again.
                painted_ = value.toBool();
                again();
            });
        return;
    }
    QImage image = main_->grab().toImage();
    // Two equal grabs in a row that are not one colour count as settled.
    if (!is_blank(image) && image == last_grab_) {
        save_screenshot(image);
        return;
    }
    last_grab_ = std::move(image);
    again();
}

void E2eHook::save_screenshot(const QImage& image) {
    // The exit code is 0 only when both the script's result was ok and the picture was saved.
    const bool ok = QJsonDocument::fromJson(result_.toUtf8()).object().value("ok").toBool();
    const bool saved = image.save(screenshot_, "PNG");
    std::printf("VELOR_E2E_SCREENSHOT %s %s\n", saved ? "saved" : "failed",
                screenshot_.toUtf8().constData());
    std::fflush(stdout);
    finish(ok && saved ? 0 : 1);
}

void E2eHook::finish(int code) {
    // Both timers stop, so no further poll or timed-out line follows once the exit has been asked
    // for.
    poll_.stop();
    deadline_.stop();
    QApplication::exit(code);
}

} // namespace velor::desktop
