#pragma once

namespace brx {

// Photographic exposure 1 / ((N^2 / t) * (100 / S) * 1.2) for f-number N,
// shutter time t in seconds and sensitivity S in ISO; evaluated strictly left
// to right so results match bit for bit wherever it is used.
float ComputeExposure(float aperture, float shutterTime, float sensitivity);

}  // namespace brx
