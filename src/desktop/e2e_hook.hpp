// A hook for the end-to-end test, active only when VELOR_E2E_SCRIPT is set: once the main page
// has loaded, the script (the body of an async function) runs in the page; its result is
// printed as one line "VELOR_E2E_RESULT {"ok":..,"value"|"error":..}" and the program quits.
// VELOR_E2E_SCREENSHOT names a PNG file for a picture of the main window, taken once it is
// shown. Content security violations of the page are collected in window.__velorCsp.
// VELOR_E2E_SHOTS names a folder for pictures the script asks for on its way: it sets
// window.__velorShot to a name, the hook saves "<name>.png" there and then sets
// window.__velorShotDone to the same name. A script may also ask for what only the window can
// do: window.__velorAsk = {id, what: "click", x, y} presses and releases the left mouse button
// at that point of the page, as a person's mouse does; {id, what: "resize", width, height}
// gives the window that size; once done the hook sets window.__velorAskDone to the id.
#pragma once

#include <functional>
#include <memory>

#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

class QWebEngineProfile;

namespace velor::desktop {

class MainWindow;

class E2eHook : public QObject {
    Q_OBJECT
public:
    // None unless the environment asks for the hook.
    static std::unique_ptr<E2eHook> from_environment(MainWindow* main,
                                                     std::function<bool()> main_shown);
    // Records the page's policy violations from the first script on.
    void prepare(QWebEngineProfile* profile);
    // The main page finished loading.
    void page_loaded(bool ok);
    // A second start handed over to this instance: printed as "VELOR_E2E_SECOND_START" and
    // set in the page as window.__velorSecondStart.
    void second_start();

private:
    E2eHook(MainWindow* main, std::function<bool()> main_shown, QString script, QString screenshot,
            QString shots_dir, int timeout_ms);
    void poll_result();
    void poll_shot();
    void poll_ask();
    void click_at(const QPoint& at);
    void take_screenshot(int attempts_left);
    void save_screenshot(const QImage& image);
    void finish(int code);

    MainWindow* main_;
    std::function<bool()> main_shown_;
    QString script_, screenshot_, shots_dir_, last_shot_;
    int last_ask_ = 0;
    int timeout_ms_;
    bool started_ = false;
    bool second_started_ = false;
    QString result_;
    bool painted_ = false;
    QImage last_grab_;
    QTimer poll_;
    QTimer deadline_;
};

} // namespace velor::desktop
