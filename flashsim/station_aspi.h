// The ASPI layer of an emulated station. The module named "WNASPI32.DLL" (any case) is there or
// broken as [station] aspi says; disk n (in plug order) answers at adapter n / 8, target n % 8,
// LUN 0, and LUN 1 when it has a second LUN. Requests run synchronously; a request that hangs stays pending (status 0) and is never
// touched again, whether or not it is later aborted.
#pragma once
#include <memory>
#include <mutex>
#include <set>

#include "flashsim/station.h"
#include "platform/aspi.h"

namespace zql::flashsim {

class StationAspi : public platform::ModuleService {
 public:
  explicit StationAspi(std::shared_ptr<Station> station);

  std::unique_ptr<platform::LoadedModule> LoadModule(std::string_view name) override;

  // Requests that hung and have not been aborted / that were aborted while hanging.
  size_t PendingRequests() const;
  size_t AbandonedRequests() const;

  struct Requests {
    mutable std::mutex mu;
    std::set<const platform::AspiRequest*> pending;
    std::set<const platform::AspiRequest*> abandoned;
  };

 private:
  std::shared_ptr<Station> station_;
  std::shared_ptr<Requests> requests_;  // shared with the modules handed out
};

}  // namespace zql::flashsim
