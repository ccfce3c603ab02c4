// test-labels: threads
//
// The objects handed over are engine objects that were never initialised:
// the hand-over only moves and releases them.

#include "engine/wrapper/engine_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/components/entity.h"
#include "engine/kernel/context.h"

namespace brx {
namespace {

// Objects whose parts all belong to one context, and weak references that
// show when the hand-over let them go.
struct Made {
  EngineObjects objects;
  std::weak_ptr<Context> context;
  std::weak_ptr<Entity> camera;

  bool Released() const { return context.expired() && camera.expired(); }
};

Made Make() {
  Made made;
  made.objects.context = std::make_shared<Context>();
  made.objects.cameraEntity = std::make_shared<Entity>(made.objects.context.get());
  made.context = made.objects.context;
  made.camera = made.objects.cameraEntity;
  return made;
}

TEST(EngineHandover, ASuccessfulResultIsTakenOnceAFailedOneNever) {
  EngineHandover handover;
  EngineObjects taken;
  EXPECT_FALSE(handover.HasResult());
  EXPECT_FALSE(handover.Take(taken));

  handover.Begin();
  Made first = Make();
  Context* const firstContext = first.objects.context.get();
  handover.Publish(std::move(first.objects), 0);
  ASSERT_TRUE(handover.HasResult());
  EXPECT_EQ(handover.Result(), 0u);
  ASSERT_TRUE(handover.Take(taken));
  EXPECT_EQ(taken.context.get(), firstContext);
  EXPECT_EQ(taken.cameraEntity->GetContext(), firstContext);
  EngineObjects again;
  EXPECT_FALSE(handover.Take(again));
  EXPECT_EQ(again.context, nullptr);

  // A new initialisation has no result until it publishes; a failure hands
  // nothing over and lets go of what it made, while the objects taken
  // earlier stay with the host.
  handover.Begin();
  EXPECT_FALSE(handover.HasResult());
  Made failed = Make();
  handover.Publish(std::move(failed.objects), 7);
  EXPECT_TRUE(handover.HasResult());
  EXPECT_EQ(handover.Result(), 7u);
  EXPECT_TRUE(failed.Released());
  EXPECT_FALSE(handover.Take(again));
  EXPECT_FALSE(first.Released());
  EXPECT_EQ(taken.context.get(), firstContext);
}

TEST(EngineHandover, ObjectsNeverTakenAreReleasedByTheNextPublishOrClear) {
  struct Case {
    const char* what;
    uint32_t secondCode;  // 0 with a second publish, else its failure
    bool clear;           // Clear instead of a second publish
  };
  const Case cases[] = {{"success", 0, false}, {"failure", 5, false}, {"clear", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHandover handover;
    Made first = Make();
    handover.Publish(std::move(first.objects), 0);
    Made second = Make();
    Context* const secondContext = second.objects.context.get();
    if (c.clear) {
      handover.Clear();
    } else {
      handover.Publish(std::move(second.objects), c.secondCode);
    }
    EXPECT_TRUE(first.Released());
    EngineObjects taken;
    const bool expectTaken = !c.clear && c.secondCode == 0;
    ASSERT_EQ(handover.Take(taken), expectTaken);
    if (expectTaken) {
      EXPECT_EQ(taken.context.get(), secondContext);
    }
    EXPECT_EQ(handover.Result(), c.clear ? 0u : c.secondCode);
  }
}

TEST(EngineHandover, TheHostTakesWholeSetsWhileTheWorkerPublishes) {
  constexpr int kPublishes = 200;
  EngineHandover handover;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < kPublishes; ++i) {
      handover.Begin();
      Made made = Make();
      handover.Publish(std::move(made.objects), i % 7 == 2 ? 9u : 0u);
    }
    done.store(true);
  });
  int takes = 0;
  bool consistent = true;
  std::shared_ptr<Context> last;
  while (true) {
    const bool finished = done.load();
    EngineObjects taken;
    if (handover.HasResult() && handover.Take(taken)) {
      ++takes;
      if (!taken.context || !taken.cameraEntity || taken.cameraEntity->GetContext() != taken.context.get()) {
        consistent = false;
      }
      // Each set is taken at most once.
      if (taken.context == last) consistent = false;
      last = taken.context;
    }
    if (finished) break;
  }
  worker.join();
  EXPECT_TRUE(consistent);
  EXPECT_GE(takes, 1);
  // The last publish succeeded (199 % 7 is 3) and was taken by the final pass.
  EXPECT_EQ(handover.Result(), 0u);
  EngineObjects none;
  EXPECT_FALSE(handover.Take(none));
}

}  // namespace
}  // namespace brx
