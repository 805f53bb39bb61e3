/*
 * Keeps one running instance per socket path. start takes a lock file beside the socket, tries to
 * hand this start's arguments and working folder to a running instance, and if none answers
 * becomes the server itself. Later starts connect and send one newline-ended compact JSON line.
 * The server reads it with read_start, which passes the arguments and folder to the second-start
 * callback.
 */
#include "desktop/single_instance.hpp"

#include <unistd.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>

namespace velor::desktop {

namespace {

// A connection that has more than this waiting before a full line arrives is aborted.
constexpr qint64 max_message_bytes = 64 * 1024;

} // namespace

QString instance_socket_path(const QString& identifier) {
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime_dir.isEmpty() && QDir(runtime_dir).exists())
        return QDir(runtime_dir).filePath(identifier + ".instance");
    // Without a usable runtime folder, identifier "velor" and user id 1000 give
    // "velor-1000.instance" in the temporary folder.
    return QDir(QDir::tempPath())
        .filePath(identifier + "-" + QString::number(getuid()) + ".instance");
}

SingleInstance::SingleInstance(QString socket_path, OnSecondStart on_second_start, QObject* parent)
    : QObject(parent), path_(std::move(socket_path)), on_second_start_(std::move(on_second_start)) {
    // Limits connections to the socket to the same user.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting clients, so the loop takes all of
        // them.
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_start(socket); });
        }
    });
}

SingleInstance::Outcome SingleInstance::start(const QStringList& args, const QString& cwd,
                                              int timeout_ms) {
    // The lock is held only while start runs and is released when `lock` goes out of scope. Of two
    // starts at the same moment, the second waits here and then finds the first one's server.
    QLockFile lock(path_ + ".lock");
    lock.setStaleLockTime(0);
    if (!lock.tryLock(timeout_ms)) {
        error_ = "the start-up lock " + path_ + ".lock is held";
        return Outcome::failed;
    }
    // The hand-over is tried before listening, so a start becomes the running instance only when
    // no server answers within the timeout.
    if (hand_over(args, cwd, timeout_ms))
        return Outcome::handed_over;
    return listen() ? Outcome::first : Outcome::failed;
}

bool SingleInstance::hand_over(const QStringList& args, const QString& cwd, int timeout_ms) {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(timeout_ms))
        return false;
    QJsonObject message{{"args", QJsonArray::fromStringList(args)}, {"cwd", cwd}};
    // The newline ends the message; read_start waits for a whole line before it parses anything.
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
    if (!socket.waitForBytesWritten(timeout_ms))
        return false;
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen() {
    // A socket file without a server behind it is left by an instance that crashed.
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_)) {
        error_ = server_.errorString();
        return false;
    }
    return true;
}

void SingleInstance::read_start(QLocalSocket* socket) {
    // The size is checked before the line test, so a sender that never writes a newline cannot
    // grow the buffer past the limit.
    if (socket->bytesAvailable() > max_message_bytes) {
        socket->abort();
        return;
    }
    // A partial message waits; readyRead fires again when more bytes arrive.
    if (!socket->canReadLine())
        return;
    // Text that is not a JSON object gives an empty object, so the callback still runs, with no
    // arguments and an empty folder.
    const QJsonObject message = QJsonDocument::fromJson(socket->readLine()).object();
    socket->disconnectFromServer();
    QStringList args;
    for (const auto& v : message.value("args").toArray())
        args << v.toString();
    if (on_second_start_)
        on_second_start_(args, message.value("cwd").toString());
}

} // namespace velor::desktop
