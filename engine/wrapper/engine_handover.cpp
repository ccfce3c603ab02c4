/*
 * Passes initialisation results between threads through one mutex-guarded slot and three atomics.
 * Publish fills the slot before raising fresh_ and ready_; Take lowers fresh_ with an exchange, so
 * one publication is taken at most once. Begin hides the previous result but leaves untaken
 * objects available.
 */
#include "engine/wrapper/engine_handover.h"

#include <utility>

#include "engine/components/entity.h"
#include "engine/effect/color_space_convert.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"

namespace brx {

void EngineHandover::Begin() { ready_.store(0, std::memory_order_relaxed); }

void EngineHandover::Publish(EngineObjects&& objects, uint32_t code) {
  // Whatever the failed attempt created goes here (converter first and the
  // context last, as every replacement of the objects goes).
  if (code != 0) objects = EngineObjects{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    published_ = std::move(objects);
  }
  fresh_.store(code == 0, std::memory_order_release);
  error_.store(code, std::memory_order_relaxed);
  ready_.store(1, std::memory_order_release);
}

bool EngineHandover::Take(EngineObjects& out) {
  if (!fresh_.exchange(false, std::memory_order_acq_rel)) return false;
  EngineObjects objects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    objects = std::move(published_);
    published_ = EngineObjects{};
  }
  // Clear empties the slot without lowering fresh_, so a raised flag can still meet an empty slot.
  if (!objects.context) return false;
  out = std::move(objects);
  return true;
}

void EngineHandover::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  published_ = EngineObjects{};
}

}  // namespace brx
