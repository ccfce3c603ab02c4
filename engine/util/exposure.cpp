/*
 * Computes an exposure factor from camera settings: aperture 1, one second and sensitivity 100
 * give 1 / 1.2, about 0.833.
 */
#include "engine/util/exposure.h"

namespace brx {

float ComputeExposure(float aperture, float shutterTime, float sensitivity) {
  return 1.0f / (aperture * aperture / shutterTime * 100.0f / sensitivity * 1.2f);
}

}  // namespace brx
