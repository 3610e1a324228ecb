// The single-instance service on a local socket of this user (QLocalServer): the socket's name
// holds the program's name and the user's id, so that two users each run their own instance. A
// name left behind by an instance that died is removed before listening. The request is one
// byte, the answer the reply value as four bytes, low byte first. Needs a running Qt event loop
// in the listening process; asking blocks for at most a second or two.
#pragma once
#include <QLocalServer>
#include <QObject>
#include <memory>

#include "platform/single_instance.h"

namespace zql::platform {

class LocalSingleInstance : public QObject, public SingleInstanceService {
 public:
  // `folder`: where the socket lives; empty for Qt's own place (the temporary folder).
  explicit LocalSingleInstance(QString folder = {});
  ~LocalSingleInstance() override;

  bool Listen(const std::string& name, uint32_t reply, std::function<void(InstanceRequest)> onRequest,
              std::string* error) override;
  void Stop() override;
  std::optional<uint32_t> Ask(const std::string& name, InstanceRequest request) override;

  // The socket's name (or path) for a program's name.
  QString SocketName(const std::string& name) const;

 private:
  void Serve();

  QString folder_;
  std::unique_ptr<QLocalServer> server_;
  uint32_t reply_ = 0;
  std::function<void(InstanceRequest)> onRequest_;
};

}  // namespace zql::platform
