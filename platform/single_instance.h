// The single-instance service: a program that must run once per user listens under its name; a
// later start asks it for its reply value (the sign that it is the same program), and tells it to
// exit or to come to the front. Backends: a per-user local socket (platform/qt/), and an
// in-process fake for tests.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zql::platform {

enum class InstanceRequest : uint8_t { Query = 1, Exit = 2, Front = 3 };

class SingleInstanceService {
 public:
  virtual ~SingleInstanceService() = default;
  // Becomes the running instance of `name`: every request is answered with `reply`, then handed
  // to `onRequest`. False with the reason when another instance answers under the name.
  virtual bool Listen(const std::string& name, uint32_t reply, std::function<void(InstanceRequest)> onRequest,
                      std::string* error) = 0;
  // Stops listening.
  virtual void Stop() = 0;
  // Sends `request` to the running instance of `name`: its reply value; none when none answers.
  virtual std::optional<uint32_t> Ask(const std::string& name, InstanceRequest request) = 0;
};

// One process's instances by name, answered at once (tests).
class FakeSingleInstance : public SingleInstanceService {
 public:
  // Instances of one registry see each other, as processes of one user do.
  struct Registry {
    std::mutex mu;
    std::map<std::string, std::pair<uint32_t, std::function<void(InstanceRequest)>>> running;
  };
  explicit FakeSingleInstance(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  ~FakeSingleInstance() override { Stop(); }

  bool Listen(const std::string& name, uint32_t reply, std::function<void(InstanceRequest)> onRequest,
              std::string* error) override {
    std::lock_guard lock(registry_->mu);
    if (registry_->running.count(name) != 0) {
      if (error) *error = name + ": another instance is running";
      return false;
    }
    registry_->running[name] = {reply, std::move(onRequest)};
    name_ = name;
    return true;
  }
  void Stop() override {
    std::lock_guard lock(registry_->mu);
    if (!name_.empty()) registry_->running.erase(name_);
    name_.clear();
  }
  std::optional<uint32_t> Ask(const std::string& name, InstanceRequest request) override {
    std::function<void(InstanceRequest)> handler;
    uint32_t reply = 0;
    {
      std::lock_guard lock(registry_->mu);
      auto it = registry_->running.find(name);
      if (it == registry_->running.end()) return std::nullopt;
      reply = it->second.first;
      handler = it->second.second;
    }
    if (handler) handler(request);
    return reply;
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::string name_;
};

}  // namespace zql::platform
