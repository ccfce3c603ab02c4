#pragma once

namespace brx {

// Seconds on the steady (monotonic) clock; only differences are meaningful.
double NowSeconds();

// Remembers when it was made; elapsed time is NowSeconds() - start.
class Timer {
 public:
  Timer();
  double start;
};

}  // namespace brx
