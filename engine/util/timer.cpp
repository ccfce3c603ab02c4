/*
 * Reads the steady clock through a nanosecond count and returns it as seconds in a double.
 */
#include "engine/util/timer.h"

#include <chrono>

namespace brx {

double NowSeconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e9;
}

Timer::Timer() : start(NowSeconds()) {}

}  // namespace brx
