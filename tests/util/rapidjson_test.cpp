// test-links: brx_config brx_importer
// rapidjson is configured once for the whole engine: whichever module's
// header a file includes first, a failed rapidjson precondition throws the
// engine's exception (the configuration header comes first here on purpose).
#include "engine/util/json_reader.h"
#include "engine/wrapper/config/avatar_config.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <type_traits>

namespace brx {
namespace {

static_assert(std::is_base_of_v<std::exception, JsonAssertFailure>);
static_assert(kConfigJsonParseFlags == kJsonParseFlags);

TEST(RapidJson, FailedPreconditionsThrowTheEngineException) {
  rapidjson::Value number(5);
  EXPECT_THROW(number.GetString(), JsonAssertFailure);
  EXPECT_THROW(number.Size(), JsonAssertFailure);
  rapidjson::Value array(rapidjson::kArrayType);
  EXPECT_THROW(array[0u], JsonAssertFailure);
  EXPECT_NO_THROW(number.GetInt());
  try {
    number.GetBool();
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "rapidjson assertion");
  }
}

TEST(RapidJson, DeepNestingIsAParseErrorNotACrash) {
  const std::string deep(1u << 20, '[');
  rapidjson::Document doc;
  doc.Parse<kJsonParseFlags>(deep.data(), deep.size());
  EXPECT_TRUE(doc.HasParseError());
}

}  // namespace
}  // namespace brx
