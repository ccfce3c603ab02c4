/*
 * Turns a container file into lists of normal map and blendshape settings. The bytes are read
 * under a size limit, inflated if wrapped, and checked for magic and layout; then the JSON in
 * chunk 0 is parsed and its two config arrays are walked, with images decoded out of chunk 1.
 * Failures of the container or its JSON come back as an error code, while a malformed entry just
 * keeps its valid flag at 0 and the load goes on. The chunk pointers live as long as the load
 * itself, so image entries can be read during LoadFromFile but not by a later call to the parse
 * methods.
 */
#include "engine/importer/ectf_loader.h"

#include <new>

#include "engine/importer/gltf_container.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/file.h"
#include "engine/util/image_decoder.h"

namespace brx {

namespace {

// Reads an array of integers; false when it is not an array or holds
// anything but integers that fit u32.
bool ReadIndexList(const rapidjson::Value& array, std::vector<uint32_t>& out) {
  if (!array.IsArray()) return false;
  // Collected in a local list first, so that a bad element halfway through leaves the caller's
  // list as it was.
  std::vector<uint32_t> values;
  values.reserve(array.Size());
  for (const auto& v : array.GetArray()) {
    uint32_t x = 0;
    if (!json::AsU32(v, x)) return false;
    values.push_back(x);
  }
  out = std::move(values);
  return true;
}

// Exactly four numbers; anything else leaves `out` as it is.
void ReadMaskWeights(const rapidjson::Value& object, float out[4]) {
  json::GetFloats(object, "normalMaskWeights", 4, out);
}

// The steps shared by both kinds of entry: type and the two index lists.
// False when the entry is to be abandoned.
template <typename Config>
bool ReadTargetLists(const rapidjson::Value& entry, Config& config) {
  const rapidjson::Value* type = json::Member(entry, "appliedResourceType");
  const rapidjson::Value* meshes = json::Member(entry, "meshIndex");
  const rapidjson::Value* primitives = json::Member(entry, "primitiveIndex");
  if (!type || !meshes || !primitives) return false;
  if (!json::AsString(*type, config.appliedResourceType)) return false;
  if (!ReadIndexList(*meshes, config.meshIndex)) return false;
  if (!primitives->IsArray()) return false;
  // The count is compared before the elements are read, because mesh and primitive indices are
  // paired by position. If an element then fails to read, the list is left holding zeros, so the
  // lists of an entry mean something only when its valid flag is set.
  config.primitiveIndex.resize(primitives->Size());
  if (config.primitiveIndex.size() != config.meshIndex.size()) return false;
  return ReadIndexList(*primitives, config.primitiveIndex);
}

// Runs as the last step of an entry, so one abandoned earlier keeps the 0 it was given at the
// start. Reaching it is not enough: an empty resource type or empty index lists also give 0.
template <typename Config>
void SetValidity(Config& config) {
  config.valid = (!config.appliedResourceType.empty() && !config.meshIndex.empty() &&
                  config.primitiveIndex.size() == config.meshIndex.size())
                     ? 1
                     : 0;
}

}  // namespace

ECTFLoader::ECTFLoader() = default;

ECTFLoader::~ECTFLoader() = default;

// Returns 0 on success, and IsLoaded agrees with the result. A file that cannot be read or is too
// large is refused before path_ and the config lists are touched, so those still describe the
// previous load; later failures come after the lists were cleared.
uint32_t ECTFLoader::LoadFromFile(const std::string& path) {
  uint32_t result = 0;
  try {
    // A container is read on the host thread: one too large for a text file
    // is refused from its size, or from the size it would inflate to.
    std::vector<uint8_t> file;
    // The size error is passed on as it is, so a caller can tell it from the other read failures,
    // which share one code.
    if (const uint32_t err = ReadFileAtMost(path.c_str(), "rb", kMaxTextFileBytes, file)) {
      loaded_ = 0;
      return err == kErrFileTooLarge ? err : kErrEctfReadFile;
    }
    if (DeclaredInflatedSize(file.data(), file.size()) > kMaxTextFileBytes) {
      loaded_ = 0;
      return kErrFileTooLarge;
    }
    path_ = path;
    normalImageConfigs.clear();
    shapeConfigs.clear();

    const uint8_t* data = file.data();
    uint64_t size = file.size();
    // Declared beside the file buffer because data, and later the chunk pointers, may point into
    // it until parsing is done.
    std::shared_ptr<uint8_t> inflated;
    uint64_t inflatedSize = 0;
    switch (InflateWrapped(data, size, inflated, inflatedSize)) {
      case UnwrapResult::kFailed: loaded_ = 0; return kErrEctfInflate;
      case UnwrapResult::kInflated:
        data = inflated.get();
        size = inflatedSize;
        break;
      case UnwrapResult::kNotWrapped: break;
    }

    // Dropped before the check, so that a refused container leaves GetHeader() null and not
    // describing the container before it.
    header_.reset();
    auto header = std::make_unique<GLBHeader>();
    // The size test comes first, since reading the magic takes four bytes.
    if (size < 4 || ReadLE32(data) != kEctfMagic || !ReadContainerHeader(data, size, *header)) {
      loaded_ = 0;
      return kErrEctfMagic;
    }
    header_ = std::move(header);

    // From here on errors are stored and not returned at once, so that control reaches the
    // clearing of the chunk pointers below.
    if (header_->chunk0Length == 0 || !json::ParseObject(document_, header_->chunk0Data, header_->chunk0Length)) {
      result = kErrEctfDocument;
    } else {
      // The result is always 0: a config section of the wrong type gives no records and does not
      // fail the load.
      ParseConfig();
    }
  } catch (const JsonAssertFailure&) {
    // An exception can arrive with the lists partly filled. Records are created with valid at 0,
    // so entries not yet reached stay marked as unusable.
    result = kErrEctfDocument;
  } catch (const std::bad_alloc&) {
    result = kErrEctfNoMem;
  } catch (const std::length_error&) {
    result = kErrEctfNoMem;
  }
  // The container's bytes are released now; keep no pointer into them.
  if (header_) {
    header_->chunk0Data = nullptr;
    header_->chunk1Data = nullptr;
  }
  loaded_ = result == 0 ? 1 : 0;
  return result;
}

uint32_t ECTFLoader::ParseConfig() {
  if (!document_.IsObject()) return 0;
  if (const rapidjson::Value* v = json::Member(document_, "normalImageConfig")) {
    ParseNormalImageConfig(*v, normalImageConfigs);
  }
  if (const rapidjson::Value* v = json::Member(document_, "shapeConfig")) {
    ParseShapeConfig(*v, shapeConfigs);
  }
  return 0;
}

uint32_t ECTFLoader::ParseNormalImageConfig(const rapidjson::Value& value, std::vector<NormalImageConfig>& configs) {
  // A value that is not an array leaves the caller's list untouched.
  if (!value.IsArray()) return 0;
  // A fresh record per entry: nothing of an earlier container survives.
  configs.assign(value.Size(), NormalImageConfig());
  const uint8_t* chunk1 = header_ ? header_->chunk1Data : nullptr;
  const uint64_t chunk1Length = header_ ? header_->chunk1Length : 0;

  // Decodes one image object into `out`; false when the entry is to be abandoned.
  auto readImage = [&](const rapidjson::Value& image, std::shared_ptr<BitmapBuffer>& out) {
    if (!image.IsObject()) return false;
    const rapidjson::Value* mime = json::Member(image, "mimeType");
    // "buffer" must be present but its value is not used: the bytes are taken from chunk 1
    // whatever it says.
    if (!mime || !json::Member(image, "buffer") || !json::Member(image, "byteLength") ||
        !json::Member(image, "byteOffset")) {
      return false;
    }
    std::string mimeType;
    if (!json::AsString(*mime, mimeType)) return false;
    uint32_t kind = 0;
    if (mimeType == "image/jpeg") {
      kind = IMAGE_TYPE_JPEG;
    } else if (mimeType == "image/png") {
      kind = IMAGE_TYPE_PNG;
    } else {
      return false;
    }
    uint32_t offset = 0, length = 0;
    if (!json::GetU32(image, "byteOffset", offset) || !json::GetU32(image, "byteLength", length)) return false;
    // Widened before adding: an offset of 4294967295 with a length of 2 would wrap to 1 in 32 bits
    // and pass. The null test covers a container without a second chunk and calls made after the
    // load has cleared the pointer.
    if (static_cast<uint64_t>(offset) + length > chunk1Length || chunk1 == nullptr) return false;
    out = GrayAsRgba(DecodeImage(chunk1 + offset, length, kind));
    return true;
  };

  for (uint32_t i = 0; i < value.Size(); ++i) {
    const rapidjson::Value& entry = value[i];
    NormalImageConfig& config = configs[i];
    config.valid = 0;
    if (!entry.IsObject() || !ReadTargetLists(entry, config)) continue;
    // Both images are optional, so a valid entry may have neither. One that is present but
    // malformed abandons the entry, leaving the fields read so far in place.
    if (const rapidjson::Value* image = json::Member(entry, "normalImage")) {
      if (!readImage(*image, config.normalImage)) continue;
      json::GetF32(*image, "normalScale", config.normalScale);
    }
    if (const rapidjson::Value* mask = json::Member(entry, "normalMaskImage")) {
      if (!readImage(*mask, config.normalMaskImage)) continue;
      ReadMaskWeights(*mask, config.normalMaskWeights);
    }
    json::GetString(entry, "associatedResourceType", config.associatedResourceType);
    if (const rapidjson::Value* schemes = json::Member(entry, "scheme")) {
      if (!schemes->IsArray()) continue;
      // One record per element, so positions match the document. A scheme without an index keeps
      // its defaults and the entry can still be valid, whereas a "scheme" that is not an array
      // abandons the entry.
      config.scheme.resize(schemes->Size());
      for (uint32_t j = 0; j < schemes->Size(); ++j) {
        const rapidjson::Value& object = (*schemes)[j];
        NormalImageScheme& scheme = config.scheme[j];
        if (!json::GetString(object, "index", scheme.index)) continue;
        json::GetF32(object, "normalScale", scheme.normalScale);
        ReadMaskWeights(object, scheme.normalMaskWeights);
      }
    }
    SetValidity(config);
  }
  return 0;
}

// Follows the same rules per entry as the normal images, but needs no chunk bytes, so it does not
// depend on a load being in progress.
uint32_t ECTFLoader::ParseShapeConfig(const rapidjson::Value& value, std::vector<ShapeConfig>& configs) {
  if (!value.IsArray()) return 0;
  configs.assign(value.Size(), ShapeConfig());
  for (uint32_t i = 0; i < value.Size(); ++i) {
    const rapidjson::Value& entry = value[i];
    ShapeConfig& config = configs[i];
    config.valid = 0;
    if (!entry.IsObject() || !ReadTargetLists(entry, config)) continue;
    json::GetString(entry, "associatedResourceType", config.associatedResourceType);
    if (const rapidjson::Value* schemes = json::Member(entry, "scheme")) {
      if (!schemes->IsArray()) continue;
      config.scheme.resize(schemes->Size());
      for (uint32_t j = 0; j < schemes->Size(); ++j) {
        const rapidjson::Value& object = (*schemes)[j];
        ShapeScheme& scheme = config.scheme[j];
        if (!json::GetString(object, "index", scheme.index)) continue;
        const rapidjson::Value* shapes = json::ArrayMember(object, "blendshapes");
        if (!shapes) continue;
        scheme.blendshapes.resize(shapes->Size());
        for (uint32_t k = 0; k < shapes->Size(); ++k) {
          const rapidjson::Value& shape = (*shapes)[k];
          std::string name;
          float weight = 0;
          // Name and weight are stored together or not at all. A shape with just one of them
          // leaves its slot with an empty name and weight 0, which keeps the later slots in
          // document order.
          if (json::GetString(shape, "targetName", name) && json::GetF32(shape, "weight", weight)) {
            scheme.blendshapes[k].targetName = std::move(name);
            scheme.blendshapes[k].weight = weight;
          }
        }
      }
    }
    SetValidity(config);
  }
  return 0;
}

}  // namespace brx
