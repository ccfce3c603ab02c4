/*
 * Defines the three channel-name lists, whose element positions serve as channel indices.
 * Inserting, removing or reordering a name therefore shifts the meaning of the positions after it.
 * The header has to be included here: its extern declarations give these const objects external
 * linkage, which namespace-scope constants otherwise lack.
 */
#include "engine/wrapper/config/channel_names.h"

namespace brx {

// Built ahead of ordinary static initialisers, so a static table elsewhere
// that copies a list while the library loads never sees it empty.
#define BRX_CHANNEL_LIST __attribute__((init_priority(200)))

// Zero-based positions: "browDown_L" is 0, "jawOpen" 24, "mouthRight" 38 and "tongueOut" 51.
BRX_CHANNEL_LIST const std::vector<std::string> ArkitChannelNames = {
    "browDown_L",      "browDown_R",    "browInnerUp",  "browOuterUp_L",    "browOuterUp_R",    "cheekPuff",
    "cheekSquint_L",   "cheekSquint_R", "eyeBlink_L",   "eyeBlink_R",       "eyeLookDown_L",    "eyeLookDown_R",
    "eyeLookIn_L",     "eyeLookIn_R",   "eyeLookOut_L", "eyeLookOut_R",     "eyeLookUp_L",      "eyeLookUp_R",
    "eyeSquint_L",     "eyeSquint_R",   "eyeWide_L",    "eyeWide_R",        "jawForward",       "jawLeft",
    "jawOpen",         "jawRight",      "mouthClose",   "mouthDimple_L",    "mouthDimple_R",    "mouthFrown_L",
    "mouthFrown_R",    "mouthFunnel",   "mouthLeft",    "mouthLowerDown_L", "mouthLowerDown_R", "mouthPress_L",
    "mouthPress_R",    "mouthPucker",   "mouthRight",   "mouthRollLower",   "mouthRollUpper",   "mouthShrugLower",
    "mouthShrugUpper", "mouthSmile_L",  "mouthSmile_R", "mouthStretch_L",   "mouthStretch_R",   "mouthUpperUp_L",
    "mouthUpperUp_R",  "noseSneer_L",   "noseSneer_R",  "tongueOut",
};

// Not interchangeable with the ARKit list by index. With "mouthRight" at 33, the names from
// "mouthLowerDown_L" to "mouthPucker" sit one place later, at 34 to 38; positions 0 to 32 and 39
// to 51 agree in both lists. The visemes take 52 ("pp") to 65 ("u").
BRX_CHANNEL_LIST const std::vector<std::string> FaceChannelNames = {
    "browDown_L",
    "browDown_R",
    "browInnerUp",
    "browOuterUp_L",
    "browOuterUp_R",
    "cheekPuff",
    "cheekSquint_L",
    "cheekSquint_R",
    "eyeBlink_L",
    "eyeBlink_R",
    "eyeLookDown_L",
    "eyeLookDown_R",
    "eyeLookIn_L",
    "eyeLookIn_R",
    "eyeLookOut_L",
    "eyeLookOut_R",
    "eyeLookUp_L",
    "eyeLookUp_R",
    "eyeSquint_L",
    "eyeSquint_R",
    "eyeWide_L",
    "eyeWide_R",
    "jawForward",
    "jawLeft",
    "jawOpen",
    "jawRight",
    "mouthClose",
    "mouthDimple_L",
    "mouthDimple_R",
    "mouthFrown_L",
    "mouthFrown_R",
    "mouthFunnel",
    "mouthLeft",
    "mouthRight",
    "mouthLowerDown_L",
    "mouthLowerDown_R",
    "mouthPress_L",
    "mouthPress_R",
    "mouthPucker",
    "mouthRollLower",
    "mouthRollUpper",
    "mouthShrugLower",
    "mouthShrugUpper",
    "mouthSmile_L",
    "mouthSmile_R",
    "mouthStretch_L",
    "mouthStretch_R",
    "mouthUpperUp_L",
    "mouthUpperUp_R",
    "noseSneer_L",
    "noseSneer_R",
    "tongueOut",
    // Visemes.
    "pp",
    "ff",
    "th",
    "dd",
    "kk",
    "ch",
    "ss",
    "nn",
    "rr",
    "aa",
    "e",
    "i",
    "o",
    "u",
};

// The trigger names start at 5, so "triggerAnimation2" is at index 7.
BRX_CHANNEL_LIST const std::vector<std::string> AnimationChannelNames = {
    "randomAnimation0",  "randomAnimation1",  "randomAnimation2",  "randomAnimation3",  "randomAnimation4",
    "triggerAnimation0", "triggerAnimation1", "triggerAnimation2", "triggerAnimation3", "triggerAnimation4",
};

#undef BRX_CHANNEL_LIST

}  // namespace brx
