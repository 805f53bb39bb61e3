/*
 * Checks SingleInstance and instance_socket_path. SingleInstance lets the first process own a
 * local socket path; later starts pass their arguments and working folder to that process and
 * report handed_over. instance_socket_path places the socket under XDG_RUNTIME_DIR. Each test gets
 * its own temporary folder and a QCoreApplication, and the first instance's callback fires only
 * while events are processed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include "desktop/single_instance.hpp"

namespace velor::desktop {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        // The process id and a per-test counter keep folders apart across concurrent runs and
        // successive tests.
        dir_ = fs::temp_directory_path() /
               ("velor-instance-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        path_ = QString::fromStdString((dir_ / "velor.instance").string());
    }
    ~SingleInstanceTest() override { fs::remove_all(dir_); }

    // Runs the event loop until `done` holds or the time is up.
    template <class Pred> bool spin_until(Pred done, int timeout_ms = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeout_ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Returns the predicate's final value, so a timeout shows up as a failed assertion.
        return done();
    }

    int argc_ = 1;
    char arg0_[6] = "velor";
    char* argv_[2] = {arg0_, nullptr};
    // Declared after argc_ and argv_ so they are built first; QCoreApplication needs its argc and
    // argv to stay valid while it lives.
    QCoreApplication app_{argc_, argv_};
    fs::path dir_;
    QString path_;
    static inline int counter_ = 0;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirstAndEnds) {
    std::vector<std::pair<QStringList, QString>> starts;
    SingleInstance first(path_, [&](const QStringList& args, const QString& cwd) {
        starts.emplace_back(args, cwd);
    });
    ASSERT_EQ(first.start({"velor"}, "/home/a"), SingleInstance::Outcome::first)
        << first.error().toStdString();

    // Its callback fails the test if called, since a start that hands over must not run it.
    SingleInstance second(path_, [](const QStringList&, const QString&) { FAIL(); });
    EXPECT_EQ(second.start({"velor", "--flag", "two words"}, "/tmp/x"),
              SingleInstance::Outcome::handed_over);
    ASSERT_TRUE(spin_until([&] { return !starts.empty(); }));
    EXPECT_EQ(starts[0].first, (QStringList{"velor", "--flag", "two words"}));
    EXPECT_EQ(starts[0].second, "/tmp/x");

    // A null callback is accepted; the third start is also passed to the first instance, making
    // two recorded starts.
    SingleInstance third(path_, nullptr);
    EXPECT_EQ(third.start({"velor"}, "/"), SingleInstance::Outcome::handed_over);
    ASSERT_TRUE(spin_until([&] { return starts.size() == 2; }));
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceDoesNotBlockTheNextStart) {
    { std::ofstream(path_.toStdString()) << "stale"; }
    SingleInstance first(path_, nullptr);
    EXPECT_EQ(first.start({"velor"}, "/"), SingleInstance::Outcome::first)
        << first.error().toStdString();
}

TEST_F(SingleInstanceTest, ANewInstanceStartsWhenTheOldOneHasEnded) {
    {
        SingleInstance first(path_, nullptr);
        ASSERT_EQ(first.start({"velor"}, "/"), SingleInstance::Outcome::first);
    }
    // Once the first instance is destroyed its path no longer answers, so the next start becomes
    // first.
    SingleInstance again(path_, nullptr);
    EXPECT_EQ(again.start({"velor"}, "/", 500), SingleInstance::Outcome::first);
}

TEST(InstanceSocketPath, LivesInTheUsersRuntimeFolder) {
    // The variable is saved and restored afterwards; if it was unset, it is unset again rather
    // than set empty.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const fs::path dir = fs::temp_directory_path();
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.string()));
    EXPECT_EQ(instance_socket_path("io.velor.desktop"),
              QDir(QString::fromStdString(dir.string())).filePath("io.velor.desktop.instance"));
    // With a folder that does not exist, the path falls back to one containing the user's numeric
    // id.
    qputenv("XDG_RUNTIME_DIR", "/no/such/folder");
    EXPECT_TRUE(instance_socket_path("io.velor.desktop").contains(QString::number(getuid())));
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

} // namespace
} // namespace velor::desktop
