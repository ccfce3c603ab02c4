#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/importer/gltf2_loader.h"
#include "engine/util/error_code.h"
#include "engine/util/json_reader.h"

namespace brx {

class BitmapBuffer;
class Texture;

// "ecTF" containers share the glTF loader's source path.
inline constexpr uint32_t kErrEctfReadFile = MakeError(BRX_ERR_INVALID_MODEL_FILE, src::kImporterGltf2Loader, 44);
// The zlib wrapper cannot be inflated into its declared size (also a size
// outside 1 byte to 1 GiB, or memory for it that cannot be had).
inline constexpr uint32_t kErrEctfInflate = MakeError(BRX_ERR_INVALID_ARG, src::kImporterGltf2Loader, 62);
// Not an "ecTF" container, or one whose chunks do not fit in the data.
inline constexpr uint32_t kErrEctfMagic = MakeError(BRX_ERR_INVALID_ARG, src::kImporterGltf2Loader, 94);
inline constexpr uint32_t kErrEctfDocument = MakeError(BRX_ERR_INVALID_ARG, src::kImporterGltf2Loader, 102);
inline constexpr uint32_t kErrEctfNoMem = MakeError(BRX_ERR_NO_MEM, src::kImporterGltf2Loader, 102);

struct NormalImageScheme {
  std::string index;
  float normalScale = 1.0f;
  float normalMaskWeights[4] = {0, 0, 0, 0};
};

struct NormalImageConfig {
  std::string appliedResourceType;
  std::vector<uint32_t> meshIndex;
  std::vector<uint32_t> primitiveIndex;
  float normalScale = 1.0f;
  float normalMaskWeights[4] = {0, 0, 0, 0};
  std::string associatedResourceType;
  std::vector<NormalImageScheme> scheme;
  std::shared_ptr<BitmapBuffer> normalImage;
  std::shared_ptr<Texture> normalTexture;  // made later by the avatar renderer
  std::shared_ptr<BitmapBuffer> normalMaskImage;
  std::shared_ptr<Texture> normalMaskTexture;  // made later by the avatar renderer
  uint8_t valid = 0;
};

struct BlendshapeWeight {
  std::string targetName;
  float weight = 0.0f;
};

struct ShapeScheme {
  std::string index;
  std::vector<BlendshapeWeight> blendshapes;
};

struct ShapeConfig {
  std::string appliedResourceType;
  std::vector<uint32_t> meshIndex;
  std::vector<uint32_t> primitiveIndex;
  std::string associatedResourceType;
  std::vector<ShapeScheme> scheme;
  uint8_t valid = 0;
};

// Reads one "ecTF" container (GLB layout with the magic "ecTF", optionally
// zlib-wrapped) into plain records, decoding its images. No GPU objects.
class ECTFLoader {
 public:
  ECTFLoader();
  virtual ~ECTFLoader();

  ECTFLoader(const ECTFLoader&) = delete;
  ECTFLoader& operator=(const ECTFLoader&) = delete;

  uint32_t LoadFromFile(const std::string& path);
  uint32_t ParseConfig();
  uint32_t ParseNormalImageConfig(const rapidjson::Value& value, std::vector<NormalImageConfig>& configs);
  uint32_t ParseShapeConfig(const rapidjson::Value& value, std::vector<ShapeConfig>& configs);

  const rapidjson::Document& GetDocument() const { return document_; }
  const GLBHeader* GetHeader() const { return header_.get(); }
  bool IsLoaded() const { return loaded_ != 0; }
  const std::string& GetPath() const { return path_; }

  std::vector<NormalImageConfig> normalImageConfigs;
  std::vector<ShapeConfig> shapeConfigs;

 private:
  rapidjson::Document document_;
  uint8_t loaded_ = 0;
  std::string path_;
  // Lengths and types of the last container read. Its chunk pointers are
  // cleared when LoadFromFile returns, since the bytes go with it.
  std::unique_ptr<GLBHeader> header_;
};

}  // namespace brx
