/*
 * Asks the UDisks2 service over the system bus to mount or unmount a block device, so the work is
 * done by the service and not by this process. Both functions check the bus, derive the object's
 * path from the node and make one blocking call. A refusal becomes the text "error name: message",
 * and on success *error is left as it was.
 */
#include "platform/qt/udisks.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>

namespace zql::platform {

namespace {

constexpr const char* kUdisksService = "org.freedesktop.UDisks2";
constexpr const char* kUdisksBlocks = "/org/freedesktop/UDisks2/block_devices/";
constexpr const char* kUdisksFilesystem = "org.freedesktop.UDisks2.Filesystem";

// The service names a block device by its kernel name: a link (/dev/disk/by-label/...) is
// followed to the node it stands for.
QString BlockObjectPath(const std::filesystem::path& node) {
  // weakly_canonical accepts a path that does not exist, so a missing node is left for the service
  // to refuse. If resolving fails, the name is taken from the node as given.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(node, ec);
  QString name = QString::fromStdString((ec ? node : real).filename().string());
  // object paths hold letters, digits and underscores only
  for (QChar& c : name) {
    if (!c.isLetterOrNumber()) c = QChar('_');
  }
  return QString::fromLatin1(kUdisksBlocks) + name;
}

}  // namespace

std::string UdisksMount(const std::filesystem::path& node, std::string* error) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    if (error) *error = "no system D-Bus to reach the desktop's disk service: " + bus.lastError().message().toStdString();
    return {};
  }
  QDBusInterface filesystem(kUdisksService, BlockObjectPath(node), kUdisksFilesystem, bus);
  // The empty map means no mount options; the reply is the mount point the service chose.
  QDBusReply<QString> reply = filesystem.call(QStringLiteral("Mount"), QVariantMap{});
  // A service that does not answer or an unknown device also ends here, as an error reply.
  if (!reply.isValid()) {
    if (error) *error = reply.error().name().toStdString() + ": " + reply.error().message().toStdString();
    return {};
  }
  return reply.value().toStdString();
}

// The mount point is not consulted, since the block device alone tells the service what to
// unmount.
bool UdisksUnmount(const std::filesystem::path& node, const std::string& /*mountPoint*/, std::string* error) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    if (error) *error = "no system D-Bus to reach the desktop's disk service: " + bus.lastError().message().toStdString();
    return false;
  }
  QDBusInterface filesystem(kUdisksService, BlockObjectPath(node), kUdisksFilesystem, bus);
  QDBusReply<void> reply = filesystem.call(QStringLiteral("Unmount"), QVariantMap{});
  if (!reply.isValid()) {
    if (error) *error = reply.error().name().toStdString() + ": " + reply.error().message().toStdString();
    return false;
  }
  return true;
}

}  // namespace zql::platform
