#pragma once

#include <functional>
#include <string>

namespace brx {

// One entry of the renderer's task queue. The name is what the host chose (a
// model type such as "0" or "10") or "init"/"end"; the kind says what the task
// is, so a model type that happens to be spelled "init" or "end" can neither
// cancel an initialisation nor be mistaken for the marker that ends a
// submission.
struct WorkerTask {
  enum class Kind {
    kInit,   // creates the engine context
    kEnd,    // does nothing; closes a submission so IsIdle turns true only after it
    kModel,  // loads or removes the model named by `name`
    // Decodes a request texture of type `name`; a later model load of that
    // type must not cancel it, so it is not a kModel.
    kTexture,
  };

  Kind kind = Kind::kEnd;
  std::string name;
  std::function<void()> run;
};

}  // namespace brx
