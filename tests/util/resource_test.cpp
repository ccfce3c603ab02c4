// test-labels: threads
#include "engine/util/resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace brx {
namespace {

TEST(ResourceTest, NewResourcesAreNotLoadedAndGetConsecutiveIds) {
  IResource first;
  IResource second;
  // Holds because nothing else in this test draws ids between the two constructions.
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_GT(first.id, 0u);
  EXPECT_FALSE(first.IsLoaded());
  EXPECT_TRUE(first.name.empty());
  EXPECT_FALSE(first.onDestroy);
  EXPECT_TRUE(first.dependencies.empty());
  // Resources and direct calls share one sequence, so this call uses up an id as well.
  EXPECT_EQ(NextResourceId(), second.id + 1);
}

TEST(ResourceTest, IdsFromSeveralThreadsNeverCollide) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // Each thread appends only to its own list and the outer vector is never resized, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2) {
          ids[t].push_back(NextResourceId());
        } else {
          // The resource dies at once, but its id must not be given out again.
          ids[t].push_back(std::make_shared<IResource>()->id);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // The set drops duplicates, so it reaches 4 * 5000 = 20000 only if no id came up twice.
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

TEST(ResourceTest, OnDestroyRunsOnceWhileDependenciesAreAlive) {
  auto dependency = std::make_shared<IResource>();
  std::weak_ptr<IResource> watch = dependency;
  int calls = 0;
  bool dependency_alive_in_callback = false;
  uint64_t seen_id = 0;
  auto resource = std::make_shared<IResource>();
  const uint64_t id = resource->id;
  // Moving the pointer makes the resource its sole owner, so watch expires when the resource lets
  // go.
  resource->dependencies.push_back(std::move(dependency));
  resource->onDestroy = [&](IResource* self) {
    ++calls;
    seen_id = self->id;
    dependency_alive_in_callback = !watch.expired() && self->dependencies.size() == 1;
  };
  // This drops the last reference, so the callback runs before reset returns, while the locals it
  // captures are still valid.
  resource.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_id, id);
  EXPECT_TRUE(dependency_alive_in_callback);
  EXPECT_TRUE(watch.expired());  // released together with the resource
}

}  // namespace
}  // namespace brx
