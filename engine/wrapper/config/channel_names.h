#pragma once

// The names that give the positions of the per-frame input their meaning: a
// blendshape weight or animation command is known by its index, and the
// avatar configuration names channels by these strings. Built during static
// initialisation, never modified, so any thread may read them.

#include <string>
#include <vector>

namespace brx {

// The 52 ARKit face blendshapes in alphabetical order (blendshape mode 1).
extern const std::vector<std::string> ArkitChannelNames;
// The 52 face names with "mouthRight" moved up behind "mouthLeft", followed
// by the 14 visemes (blendshape mode 0): 66 names.
extern const std::vector<std::string> FaceChannelNames;
// randomAnimation0..4, then triggerAnimation0..4.
extern const std::vector<std::string> AnimationChannelNames;

}  // namespace brx
