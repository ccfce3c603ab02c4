#include "deformation_transfer/eye_dt_service.h"
#include "engine/wrapper/config/avatar_config.h"

namespace brx {

AvatarConfig::AvatarConfig() = default;

AvatarConfig::~AvatarConfig() {
  // The services are reset before they go and before the configuration they
  // were built from, so none outlives the data it was initialised with.
  for (std::unique_ptr<dt::EyeDTService>& service : eyeDTServices) {
    if (service != nullptr) service->Reset();
    service.reset();
  }
  eyeDTServices.clear();
}

}  // namespace brx
