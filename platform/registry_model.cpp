/*
 * Answers the registry interfaces from two flat vectors, of nodes and of interfaces, and a tree of
 * keys under an unnamed root. A list handed out is a snapshot of serial numbers; each access looks
 * its serial up in the model again, so an entry erased through another list reads as missing and
 * never as its neighbour. An open key instead shares ownership of its place in the tree and sees
 * the children as they are now. Operations that can be made to fail ask Faulty about their target
 * first, and a hit gives the ordinary failure result: nullptr, nullopt or false.
 */
#include "platform/registry_model.h"

#include <algorithm>
#include <cctype>

namespace zql::platform {

// A key owns its children, and their order in the vector is the index order callers see. The name
// keeps the spelling it was first added with.
struct RegistryModel::Key {
  std::string name;
  std::vector<std::shared_ptr<Key>> children;

  std::shared_ptr<Key> Child(std::string_view childName) const;
};

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values other than EOF, so a byte above 0x7F has to pass
  // through unsigned char where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool SameNoCase(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// Empty parts are dropped, so leading, doubled and trailing separators do not matter:
// "\SYSTEM\\A\" gives "SYSTEM" and "A". An empty path gives no parts. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t cut = path.find('\\');
    std::string_view part = path.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

// "USBSTOR\Disk\1" gives "USBSTOR". An id without a separator is its own enumerator, because
// substr with npos takes the whole text.
std::string Enumerator(std::string_view instanceId) { return std::string(instanceId.substr(0, instanceId.find('\\'))); }

// The extra one is the terminator: 259 characters fit a buffer of 260, and 260 do not.
bool Fits(const std::string& text, size_t bufferChars) { return text.size() + 1 <= bufferChars; }

}  // namespace

std::shared_ptr<RegistryModel::Key> RegistryModel::Key::Child(std::string_view childName) const {
  for (const auto& child : children) {
    if (SameNoCase(child->name, childName)) return child;
  }
  return nullptr;
}

// A list holds the serials of the entries it was built with; removal through it erases the
// entry from the model and from the list, so the next entry takes the index.
class ModelNodeList : public DeviceNodeList {
 public:
  ModelNodeList(RegistryModel& model, std::vector<uint64_t> serials) : model_(model), serials_(std::move(serials)) {}

  bool Exists(uint32_t index) override { return index < serials_.size(); }

  std::optional<std::string> InstanceId(uint32_t index, size_t bufferChars) override {
    // At gives null past the end and also for a node erased through another list. Exists counts
    // the held serials, so in the second case it is still true while the id reads as nullopt.
    const RegistryModel::Node* node = At(index);
    if (!node || model_.Faulty(RegistryFault::ReadInstanceId, node->instanceId)) return std::nullopt;
    if (!Fits(node->instanceId, bufferChars)) return std::nullopt;
    return node->instanceId;
  }

  std::string ServiceName(uint32_t index, size_t bufferChars) override {
    const RegistryModel::Node* node = At(index);
    if (!node || !Fits(node->service, bufferChars)) return {};
    return node->service;
  }

  bool Remove(uint32_t index) override {
    const RegistryModel::Node* node = At(index);
    if (!node || model_.Faulty(RegistryFault::RemoveNode, node->instanceId)) return false;
    // The model goes first, while serials_[index] still names this node. After this call the node
    // pointer is invalid, so the fault check above must come before it.
    model_.EraseNode(serials_[index]);
    serials_.erase(serials_.begin() + index);
    return true;
  }

 private:
  // The pointer leads into the model's vector and holds only until a node is added or erased;
  // fetch it anew in each call.
  const RegistryModel::Node* At(uint32_t index) const {
    return index < serials_.size() ? model_.FindNode(serials_[index]) : nullptr;
  }

  RegistryModel& model_;
  std::vector<uint64_t> serials_;
};

class ModelInterfaceList : public DeviceInterfaceList {
 public:
  ModelInterfaceList(RegistryModel& model, std::vector<uint64_t> serials)
      : model_(model), serials_(std::move(serials)) {}

  bool Exists(uint32_t index) override { return index < serials_.size(); }

  std::optional<std::string> DevicePath(uint32_t index) override {
    const RegistryModel::Interface* entry = At(index);
    if (!entry || model_.Faulty(RegistryFault::ReadDevicePath, entry->path)) return std::nullopt;
    return entry->path;
  }

  bool Remove(uint32_t index) override {
    const RegistryModel::Interface* entry = At(index);
    if (!entry || model_.Faulty(RegistryFault::RemoveInterface, entry->path)) return false;
    model_.EraseInterface(serials_[index]);
    serials_.erase(serials_.begin() + index);
    return true;
  }

 private:
  const RegistryModel::Interface* At(uint32_t index) const {
    return index < serials_.size() ? model_.FindInterface(serials_[index]) : nullptr;
  }

  RegistryModel& model_;
  std::vector<uint64_t> serials_;
};

// The children are read through key_; path_ serves only to name fault targets, and grows by one
// part with each subkey opened.
class ModelKey : public RegistryKey {
 public:
  ModelKey(RegistryModel& model, std::shared_ptr<RegistryModel::Key> key, std::string path)
      : model_(model), key_(std::move(key)), path_(std::move(path)) {}

  std::optional<std::string> SubkeyName(uint32_t index, size_t bufferChars) override {
    // The index is checked against the live children: once child 0 is deleted, the former child 1
    // answers to index 0. DeleteKeyTree relies on this.
    if (index >= key_->children.size()) return std::nullopt;
    const std::string& name = key_->children[index]->name;
    if (!Fits(name, bufferChars)) return std::nullopt;
    return name;
  }

  std::unique_ptr<RegistryKey> OpenSubkey(std::string_view name) override {
    std::string path = ChildPath(name);
    std::shared_ptr<RegistryModel::Key> child = key_->Child(name);
    // The full path is tested, not the bare name, so a fault on "SYSTEM\A\B" also hits when B is
    // opened through an open key of "SYSTEM\A".
    if (!child || model_.Faulty(RegistryFault::OpenKey, path)) return nullptr;
    return std::make_unique<ModelKey>(model_, std::move(child), std::move(path));
  }

  bool DeleteSubkey(std::string_view name) override {
    std::shared_ptr<RegistryModel::Key> child = key_->Child(name);
    // A key that still has children is refused, which is why a tree must be deleted from the
    // bottom up.
    if (!child || !child->children.empty() || model_.Faulty(RegistryFault::DeleteKey, ChildPath(name))) return false;
    auto& siblings = key_->children;
    // The search compares pointers, and the child was just taken from this same vector, so it is
    // found.
    siblings.erase(std::find(siblings.begin(), siblings.end(), child));
    return true;
  }

 private:
  std::string ChildPath(std::string_view name) const { return path_ + "\\" + std::string(name); }

  RegistryModel& model_;
  std::shared_ptr<RegistryModel::Key> key_;  // stays valid when the key is deleted meanwhile
  std::string path_;
};

// The root exists from the start, so path walks have a key to begin with. This is defined here
// because make_shared needs the complete Key, which the header only declares.
RegistryModel::RegistryModel() : root_(std::make_shared<Key>()) {}
RegistryModel::~RegistryModel() = default;

void RegistryModel::AddDeviceNode(std::string instanceId, std::string service) {
  // Nodes and interfaces draw on one counter and no serial is used twice, so a serial in an older
  // list cannot come to mean an entry added later.
  nodes_.push_back({nextSerial_++, std::move(instanceId), std::move(service)});
}

void RegistryModel::AddDeviceInterface(std::string classGuid, std::string devicePath) {
  interfaces_.push_back({nextSerial_++, std::move(classGuid), std::move(devicePath)});
}

void RegistryModel::AddKey(std::string_view path) {
  std::shared_ptr<Key> key = root_;
  for (std::string_view part : SplitPath(path)) {
    std::shared_ptr<Key> child = key->Child(part);
    // Parts that exist are reused whatever their case, so adding "SYSTEM\A\B" and then
    // "system\a\C" leaves one A holding B and C. Adding an existing path changes nothing.
    if (!child) {
      child = std::make_shared<Key>();
      child->name = std::string(part);
      key->children.push_back(child);
    }
    key = std::move(child);
  }
}

// Stored in upper case because Faulty looks it up that way. The fault stays set for every later
// try; it is not used up by the first.
void RegistryModel::InjectFault(RegistryFault fault, std::string_view target) { faults_.emplace(fault, Upper(target)); }

std::vector<std::string> RegistryModel::DeviceNodeIds() const {
  std::vector<std::string> ids;
  for (const Node& node : nodes_) ids.push_back(node.instanceId);
  return ids;
}

std::vector<std::string> RegistryModel::DeviceInterfacePaths(std::string_view classGuid) const {
  std::vector<std::string> paths;
  for (const Interface& entry : interfaces_) {
    if (SameNoCase(entry.classGuid, classGuid)) paths.push_back(entry.path);
  }
  return paths;
}

bool RegistryModel::KeyExists(std::string_view path) const { return FindKey(path) != nullptr; }

// A missing key and a key without children both give an empty result; KeyExists tells them apart.
std::vector<std::string> RegistryModel::Subkeys(std::string_view path) const {
  std::vector<std::string> names;
  if (std::shared_ptr<Key> key = FindKey(path)) {
    for (const auto& child : key->children) names.push_back(child->name);
  }
  return names;
}

// An enumerator without nodes gives an empty list; nullptr comes only from an injected fault.
// Nodes added later do not appear in a list already built.
std::unique_ptr<DeviceNodeList> RegistryModel::DeviceNodes(std::string_view enumerator) {
  if (Faulty(RegistryFault::ListNodes, enumerator)) return nullptr;
  std::vector<uint64_t> serials;
  for (const Node& node : nodes_) {
    if (SameNoCase(Enumerator(node.instanceId), enumerator)) serials.push_back(node.serial);
  }
  return std::make_unique<ModelNodeList>(*this, std::move(serials));
}

std::unique_ptr<DeviceInterfaceList> RegistryModel::DeviceInterfaces(std::string_view classGuid) {
  if (Faulty(RegistryFault::ListInterfaces, classGuid)) return nullptr;
  std::vector<uint64_t> serials;
  for (const Interface& entry : interfaces_) {
    if (SameNoCase(entry.classGuid, classGuid)) serials.push_back(entry.serial);
  }
  return std::make_unique<ModelInterfaceList>(*this, std::move(serials));
}

std::unique_ptr<RegistryKey> RegistryModel::OpenLocalMachineKey(std::string_view path) {
  // An empty path finds the root, so it opens the top of the tree.
  std::shared_ptr<Key> key = FindKey(path);
  if (!key || Faulty(RegistryFault::OpenKey, path)) return nullptr;
  return std::make_unique<ModelKey>(*this, std::move(key), std::string(path));
}

// The whole target must match apart from case; a fault on a key does not extend to the keys below
// it.
bool RegistryModel::Faulty(RegistryFault fault, std::string_view target) const {
  return faults_.count({fault, Upper(target)}) != 0;
}

const RegistryModel::Node* RegistryModel::FindNode(uint64_t serial) const {
  for (const Node& node : nodes_) {
    if (node.serial == serial) return &node;
  }
  return nullptr;
}

const RegistryModel::Interface* RegistryModel::FindInterface(uint64_t serial) const {
  for (const Interface& entry : interfaces_) {
    if (entry.serial == serial) return &entry;
  }
  return nullptr;
}

// False when the serial is no longer in the model.
bool RegistryModel::EraseNode(uint64_t serial) {
  return std::erase_if(nodes_, [serial](const Node& node) { return node.serial == serial; }) != 0;
}

bool RegistryModel::EraseInterface(uint64_t serial) {
  return std::erase_if(interfaces_, [serial](const Interface& entry) { return entry.serial == serial; }) != 0;
}

std::shared_ptr<RegistryModel::Key> RegistryModel::FindKey(std::string_view path) const {
  std::shared_ptr<Key> key = root_;
  for (std::string_view part : SplitPath(path)) {
    key = key->Child(part);
    if (!key) return nullptr;
  }
  return key;
}

}  // namespace zql::platform
