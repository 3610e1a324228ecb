/*
 * Lets one process per user and name listen on a local socket while later ones ask it. Listen
 * probes the name, clears a dead one and starts the server; Serve then answers each client from
 * the event loop. Ask is the other end and blocks, so it cannot be answered by a listener on its
 * own thread.
 */
#include "platform/qt/local_single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

namespace zql::platform {

namespace {

constexpr int kInstanceConnectMs = 1000;
constexpr int kInstanceAnswerMs = 2000;
constexpr qint64 kInstanceReplyBytes = 4;

// Only the characters a socket name may safely hold.
QString PlainSocketWord(const std::string& name) {
  // A "/" also becomes "_", so the name cannot point into another folder: "a/b" gives "a_b".
  QString word;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    word += plain ? QChar(c) : QChar('_');
  }
  return word;
}

bool IsInstanceRequest(uint8_t byte) {
  // A range test, which holds only while the request values are contiguous, with Query the lowest
  // and Front the highest.
  return byte >= static_cast<uint8_t>(InstanceRequest::Query) && byte <= static_cast<uint8_t>(InstanceRequest::Front);
}

}  // namespace

LocalSingleInstance::LocalSingleInstance(QString folder) : folder_(std::move(folder)) {}

LocalSingleInstance::~LocalSingleInstance() { Stop(); }

QString LocalSingleInstance::SocketName(const std::string& name) const {
  const QString word = QStringLiteral("zql-%1-%2").arg(PlainSocketWord(name)).arg(::getuid());
  return folder_.isEmpty() ? word : QDir(folder_).filePath(word);
}

bool LocalSingleInstance::Listen(const std::string& name, uint32_t reply,
                                 std::function<void(InstanceRequest)> onRequest, std::string* error) {
  // Without this, the probe below would reach this object's own server and report another
  // instance. A Listen that fails therefore leaves the object not listening.
  Stop();
  const QString socket = SocketName(name);
  // Somebody answers there: another instance. Nobody, but the name is there: a name an instance
  // left when it died, removed. (Listening with access options would replace the name even
  // while another instance listens on it.)
  QLocalSocket probe;
  probe.connectToServer(socket);
  if (probe.waitForConnected(kInstanceConnectMs)) {
    if (error) *error = name + ": another instance is running";
    return false;
  }
  QLocalServer::removeServer(socket);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(socket)) {
    if (error) *error = server->errorString().toStdString();
    return false;
  }
  reply_ = reply;
  onRequest_ = std::move(onRequest);
  server_ = std::move(server);
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] { Serve(); });
  return true;
}

void LocalSingleInstance::Stop() {
  if (server_) server_->close();
  server_.reset();
}

void LocalSingleInstance::Serve() {
  // server_ is tested again each round, because a request handler may call Stop() and destroy it.
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* client = server_->nextPendingConnection();
    QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    auto answer = [this, client] {
      // Runs once directly and again on readyRead, so it may find no byte yet.
      if (client->bytesAvailable() < 1) return;
      char byte = 0;
      client->read(&byte, 1);
      const auto code = static_cast<uint8_t>(byte);
      if (!IsInstanceRequest(code)) {
        client->disconnectFromServer();
        return;
      }
      char bytes[kInstanceReplyBytes];
      // Low byte first: 0x5A17C0DE goes out as DE C0 17 5A.
      for (int i = 0; i < kInstanceReplyBytes; ++i) bytes[i] = static_cast<char>((reply_ >> (8 * i)) & 0xFF);
      client->write(bytes, kInstanceReplyBytes);
      client->flush();
      client->disconnectFromServer();
      // Comes last: the reply is already flushed if the handler ends the program, and client is
      // not touched after a handler that stops the server, which owns it.
      if (onRequest_) onRequest_(static_cast<InstanceRequest>(code));
    };
    QObject::connect(client, &QLocalSocket::readyRead, client, answer);
    // The byte may have arrived before readyRead was connected, and no signal would follow for it.
    answer();
  }
}

std::optional<uint32_t> LocalSingleInstance::Ask(const std::string& name, InstanceRequest request) {
  QLocalSocket socket;
  socket.connectToServer(SocketName(name));
  if (!socket.waitForConnected(kInstanceConnectMs)) return std::nullopt;
  const char byte = static_cast<char>(request);
  socket.write(&byte, 1);
  if (!socket.waitForBytesWritten(kInstanceAnswerMs)) return std::nullopt;
  QByteArray answer;
  while (answer.size() < kInstanceReplyBytes) {
    // The answer may come in pieces. The time limit holds for each wait, and a timeout or a closed
    // connection ends the loop with too few bytes.
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kInstanceAnswerMs)) break;
    answer += socket.read(kInstanceReplyBytes - answer.size());
  }
  if (answer.size() < kInstanceReplyBytes) return std::nullopt;
  uint32_t reply = 0;
  // The cast to uint8_t comes first, because a byte such as 0xDE in a signed char would otherwise
  // spread its sign over the higher bytes.
  for (int i = 0; i < kInstanceReplyBytes; ++i) reply |= static_cast<uint32_t>(static_cast<uint8_t>(answer[i])) << (8 * i);
  return reply;
}

}  // namespace zql::platform
