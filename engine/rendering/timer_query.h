/*
 * Abstract timer result: a readiness check and an elapsed time in seconds.
 */
#pragma once

namespace brx {

class TimerQuery {
 public:
  virtual ~TimerQuery() = default;
  virtual bool IsReady() const = 0;
  virtual double GetElapsedSeconds() const = 0;
};

}  // namespace brx
