// One running Velor per user: a later start hands its arguments and working folder to the
// running instance over a local socket and ends.
#pragma once

#include <functional>
#include <memory>

#include <QLocalServer>
#include <QString>
#include <QStringList>

namespace velor::desktop {

// The socket's path: in $XDG_RUNTIME_DIR (private to the user) when set, else the temporary
// folder with the user id in the name.
QString instance_socket_path(const QString& identifier);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using OnSecondStart = std::function<void(const QStringList& args, const QString& cwd)>;

    SingleInstance(QString socket_path, OnSecondStart on_second_start, QObject* parent = nullptr);

    enum class Outcome { first, handed_over, failed };
    // Tells a running instance about this start, or becomes the running instance. A lock file
    // beside the socket makes two starts at once agree on one of them.
    Outcome start(const QStringList& args, const QString& cwd, int timeout_ms = 2000);
    QString error() const { return error_; }

private:
    bool hand_over(const QStringList& args, const QString& cwd, int timeout_ms);
    bool listen();
    void read_start(QLocalSocket* socket);

    QString path_;
    OnSecondStart on_second_start_;
    QLocalServer server_;
    QString error_;
};

} // namespace velor::desktop
