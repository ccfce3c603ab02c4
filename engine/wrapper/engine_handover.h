#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace brx {

class ColorCvtRGBA2AYUVI420;
class Context;
class Entity;
class FrameBuffer;

// The engine objects one initialisation creates. The worker builds them and
// hands them over; the host thread takes them into use at its next call that
// needs them, so the objects the host is using are never replaced or
// released under it by a later initialisation.
struct EngineObjects {
  std::shared_ptr<Context> context;
  std::shared_ptr<FrameBuffer> screenFrameBuffer;
  std::shared_ptr<Entity> cameraEntity;
  std::shared_ptr<ColorCvtRGBA2AYUVI420> colorConverter;

  EngineObjects() = default;
  EngineObjects(EngineObjects&&) noexcept = default;
  // Objects that are replaced go as they go on destruction: converter first
  // (it may still be building its pipeline from the context's shaders), the
  // context last.
  EngineObjects& operator=(EngineObjects&& other) noexcept {
    colorConverter = std::move(other.colorConverter);
    cameraEntity = std::move(other.cameraEntity);
    screenFrameBuffer = std::move(other.screenFrameBuffer);
    context = std::move(other.context);
    return *this;
  }
};

// The hand-over of initialisation results from the worker to the host: the
// last published result (its code) and the objects of a successful one not
// yet taken. The worker begins and publishes; the host reads the result and
// takes the objects. The slot's mutex is taken alone, never while taking
// another lock.
class EngineHandover {
 public:
  EngineHandover() = default;
  EngineHandover(const EngineHandover&) = delete;
  EngineHandover& operator=(const EngineHandover&) = delete;

  // Worker: an initialisation has started; until it publishes, there is no
  // result.
  void Begin();
  // Worker: publishes one initialisation's result. `code` 0 hands `objects`
  // over; any other code releases them here, converter first and the
  // context last. Objects published earlier and never taken are released
  // either way.
  void Publish(EngineObjects&& objects, uint32_t code);

  // Whether an initialisation has published since the last Begin; once
  // true, Result is its code.
  bool HasResult() const { return ready_.load(std::memory_order_acquire) != 0; }
  uint32_t Result() const { return error_.load(std::memory_order_relaxed); }
  // Host: takes the objects of a successful initialisation published since
  // the last take; false (and `out` unchanged) when there are none.
  bool Take(EngineObjects& out);
  // Releases objects published and never taken.
  void Clear();

 private:
  std::mutex mutex_;
  EngineObjects published_;
  // Raised (release) after published_ is stored.
  std::atomic<bool> fresh_{false};
  std::atomic<uint32_t> error_{0};
  std::atomic<uint8_t> ready_{0};
};

}  // namespace brx
