/*
 * Loads a glTF model by reading the file, undoing an optional compressed wrapper, finding the JSON
 * inside a GLB container where there is one, and parsing it before the scene and animations are
 * built. Raw data is reached in layers: ReadAccessor combines an accessor with its buffer view,
 * and the view takes its bytes from a buffer held in the GLB chunk, a base64 URI or a neighbouring
 * file. Caches keyed by glTF index belong to the current document and are emptied before a new one
 * is parsed. Resources list what they depend on, so a view keeps the bytes beneath it alive.
 */
#include "engine/importer/gltf2_loader.h"

#include <cctype>
#include <cstdlib>
#include <new>

#include "engine/components/animation_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/importer/gltf_constants.h"
#include "engine/importer/gltf_container.h"
#include "engine/util/base64.h"
#include "engine/util/file.h"
#include "engine/util/file_resource.h"

namespace brx {

const std::map<std::string, uint32_t> AccessorTypeMap = {
    {"SCALAR", gltf::kScalar}, {"VEC2", gltf::kVec2}, {"VEC3", gltf::kVec3}, {"VEC4", gltf::kVec4},
    {"MAT2", gltf::kMat2},     {"MAT3", gltf::kMat3}, {"MAT4", gltf::kMat4},
};

// No entry uses 0, because ParseAttributeSemantic returns 0 for a name that is not found here.
const std::map<std::string, uint32_t> AttributeSemanticMap = {
    {"POSITION", 1}, {"TEXCOORD", 2}, {"NORMAL", 3}, {"COLOR", 4}, {"WEIGHTS", 5}, {"JOINTS", 6}, {"TANGENT", 7},
};

// The value for LINEAR is also the default of LoaderAnimSampler::interpolation, so the two must
// change together.
const std::map<std::string, uint32_t> InterpolationMap = {
    {"STEP", 0},
    {"LINEAR", 1},
    {"CUBICSPLINE", 3},
};

uint32_t ComponentByteSize(uint32_t componentType) {
  static constexpr uint32_t kSizes[7] = {1, 1, 2, 2, 4, 4, 4};
  // The range check comes first because the subtraction is unsigned: a value below the first type
  // would wrap to a huge index. With 5120 as the first type, 5123 reads entry 3 and gives 2 bytes.
  if (componentType < gltf::kFirstComponentType || componentType > gltf::kLastComponentType) return 0;
  return kSizes[componentType - gltf::kFirstComponentType];
}

uint32_t ComponentCountOfType(uint32_t type) {
  // Indexed by type id. Entry 0 is 0, which makes ReadAccessor's element size 0 and so refuses the
  // accessor.
  static constexpr uint32_t kCounts[8] = {0, 1, 2, 3, 4, 4, 9, 16};
  return type < 8 ? kCounts[type] : 0;
}

std::pair<bool, size_t> DecodeDataUri(const std::string& uri) {
  static const char* const kPrefixes[] = {
      "data:application/octet-stream;base64,",
      "data:application/gltf-buffer;base64,",
      "data:image/png;base64,",
      "data:image/jpeg;base64,",
  };
  for (const char* prefix : kPrefixes) {
    const std::string p(prefix);
    // The match is case-sensitive, and a URI shorter than the prefix compares unequal. The length
    // returned is where the payload starts, 37 for the octet-stream prefix. A data URI of another
    // media type gives false, and ResolveUriPath then refuses it for its scheme.
    if (uri.compare(0, p.size(), p) == 0) return {true, p.size()};
  }
  return {false, 0};
}

bool DecodeBase64Exact(const char* text, uint64_t length, uint64_t expected, uint8_t** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (expected == 0) return false;
  uint8_t* decoded = nullptr;
  const int64_t count = Base64Decode(text, length, &decoded);
  if (count <= 0 || decoded == nullptr) return false;
  // A payload that is too long is refused just like one that is too short, so a caller may rely on
  // exactly the declared number of bytes. The decoded block is freed here because *out stays null.
  if (static_cast<uint64_t>(count) != expected) {
    std::free(decoded);
    return false;
  }
  *out = decoded;
  return true;
}

std::pair<uint8_t, uint32_t> ParseAttributeSemantic(const std::string& name) {
  std::string base = name;
  uint32_t set = 0;
  // A set suffix is an underscore and one final character: "TEXCOORD_1" gives (2, 1), while
  // "POSITION" is looked up whole and gives (1, 0). In "TEXCOORD_10" the last character but one is
  // '1', so nothing is cut off and the lookup gives semantic 0.
  if (name.size() >= 3 && name[name.size() - 2] == '_') {
    base = name.substr(0, name.size() - 2);
    const char last = name.back();
    set = (last >= '0' && last <= '9') ? static_cast<uint32_t>(last - '0') : 0;
  }
  auto it = AttributeSemanticMap.find(base);
  if (it == AttributeSemanticMap.end()) return {0, set};
  return {static_cast<uint8_t>(it->second), set};
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool HasScheme(const std::string& uri) {
  // The cast matters because the character functions are undefined for negative char values, which
  // bytes above 127 can be.
  if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
  for (size_t i = 1; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == ':') return true;
    // Any other character before the first colon ends the search, so "a/b:c" is a relative path. A
    // single letter is enough for a scheme, so "C:/x.bin" counts as having one.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

bool ResolveUriPath(const std::string& modelPath, const std::string& uri, std::string& out) {
  if (uri.empty() || HasScheme(uri)) return false;
  std::string decoded;
  decoded.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    const char c = uri[i];
    // An escape needs two hex digits after the percent sign; otherwise the sign is kept as an
    // ordinary character. "my%20mesh.bin" beside "models/a/scene.gltf" becomes "models/a/my
    // mesh.bin".
    if (c == '%' && i + 2 < uri.size()) {
      const int hi = HexValue(uri[i + 1]);
      const int lo = HexValue(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(c);
  }
  // Tested after decoding, so an absolute path written as "%2Fdir" and a zero byte written as
  // "%00" are refused too.
  if (decoded.empty() || decoded[0] == '/' || decoded.find('\0') != std::string::npos) return false;
  const size_t slash = modelPath.rfind('/');
  // A model path without a folder resolves against the current directory.
  out = slash == std::string::npos ? decoded : modelPath.substr(0, slash) + "/" + decoded;
  return true;
}

glTF2_Loader::glTF2_Loader(Context* context) : context_(context) {}

glTF2_Loader::~glTF2_Loader() = default;

uint32_t glTF2_Loader::LoadSceneFromFile(const std::string& path, std::shared_ptr<SceneComponent>& root,
                                         std::vector<std::shared_ptr<AnimationComponent>>& animations) {
  // The handlers below turn JSON assertion failures and failed allocations into result codes. root
  // and animations are assigned last, so the caller's values are untouched in those cases.
  try {
    auto file = std::make_shared<FileResource>(path);
    if (!file->IsLoaded()) return kErrGltfReadFile;
    // ResolveUriPath joins the URIs of external files to the folder of this path.
    path_ = path;

    auto model = std::make_shared<BufferResource>();
    std::shared_ptr<uint8_t> inflated;
    uint64_t inflatedSize = 0;
    switch (InflateWrapped(file->data, file->size, inflated, inflatedSize)) {
      case UnwrapResult::kFailed: return kErrGltfInflate;
      case UnwrapResult::kInflated:
        model->data = inflated.get();
        model->size = inflatedSize;
        // The callback holds its own reference to the inflated bytes, which keeps model->data
        // valid until the resource is destroyed.
        model->onDestroy = [inflated](IResource*) mutable { inflated.reset(); };
        file.reset();  // the inflated copy is all that is needed from here on
        break;
      case UnwrapResult::kNotWrapped:
        model->data = file->data;
        model->size = file->size;
        // model->data points into the file's memory here, so the file has to live as long as the
        // model.
        model->dependencies.push_back(file);
        break;
    }
    model->loaded = true;

    const uint8_t* text = model->data;
    uint64_t textLength = model->size;
    std::unique_ptr<GLBHeader> header;
    // The header is replaced in every case, so no chunk pointer of an
    // earlier file (or of a header that did not fit) stays behind.
    glbHeader_.reset();
    // The size test guards the four-byte read. Without the GLB magic, the whole content is taken
    // as JSON text.
    if (model->size >= 4 && ReadLE32(model->data) == kGlbMagic) {
      header = std::make_unique<GLBHeader>();
      if (!ReadContainerHeader(model->data, model->size, *header)) return kErrGltfDocument;
      text = header->chunk0Data;
      textLength = header->chunk0Length;
    }
    // The document is a text like any other the engine reads.
    if (textLength > kMaxTextFileBytes) return kErrFileTooLarge;

    // A new document: nothing cached for an earlier one may be handed out.
    nodeCache_.clear();
    nodesByName_.clear();
    meshCache_.clear();
    meshInstances_.clear();
    instanceWeights_.clear();
    weightsAnimated_.clear();
    weightsAnimatedKnown_ = false;
    materialCache_.clear();
    textureCache_.clear();
    imageCache_.clear();
    skinCache_.clear();
    samplerCache_.clear();
    bufferCache_.clear();
    bufferViewCache_.clear();
    accessorCache_.clear();
    fileError_ = 0;
    imageLimitError_ = 0;
    imageBytes_ = 0;
    if (textLength == 0 || !json::ParseObject(document_, text, textLength)) return kErrGltfDocument;
    // The chunk pointers in the header point into this model's bytes, so both members are replaced
    // together, and only after the document has parsed.
    modelData_ = model;
    glbHeader_ = std::move(header);

    // Images decode side by side once the walk knows which it needs; the
    // guard drops the deferred steps when the walk ends early.
    struct DeferredImages {
      glTF2_Loader& loader;
      ~DeferredImages() {
        loader.deferImages_ = false;
        // Finish must come before the clearing below: helper threads hold pointers to elements of
        // deferredDecodes_ and may still be writing to them.
        loader.decodeQueue_.Finish();
        loader.imageSteps_.clear();
        loader.deferredDecodes_.clear();
      }
    } deferred{*this};
    deferImages_ = true;
    plannedImageBytes_ = imageBytes_;
    std::shared_ptr<SceneComponent> built = LoadDefaultScene();
    DecodeDeferredImages();
    // Without a scene the result is 0 unless a needed file was missing, and root and animations
    // stay as the caller passed them.
    if (!built) return fileError_;
    std::vector<std::shared_ptr<AnimationComponent>> loaded;
    // Reading animations can load further buffers and so set fileError_, which is why the error is
    // tested after this call.
    LoadAnimations(loaded);
    // A model missing one of its files would show without the parts that
    // need it; the host learns which kind of file is missing instead.
    if (fileError_ != 0) return fileError_;
    built->SetName(path);
    root = built;
    animations = std::move(loaded);
    return 0;
  } catch (const JsonAssertFailure&) {
    return kErrGltfDocument;
  } catch (const std::bad_alloc&) {
    return kErrGltfNoMem;
  } catch (const std::length_error&) {
    return kErrGltfNoMem;
  }
}

// The pointer returned refers into document_ and is valid only until the next document is parsed.
// Callers must handle null and check that the element is an object.
const rapidjson::Value* glTF2_Loader::Section(const char* name, uint32_t index) const {
  if (!document_.IsObject()) return nullptr;
  return json::Element(json::ArrayMember(document_, name), index);
}

std::shared_ptr<LoaderBuffer> glTF2_Loader::LoadBuffer(uint32_t index) {
  auto cached = bufferCache_.find(index);
  if (cached != bufferCache_.end()) return cached->second;
  // The entry exists before the buffer is read: a buffer that fails once
  // is never read again.
  std::shared_ptr<LoaderBuffer>& entry = bufferCache_[index];

  const rapidjson::Value* object = Section("buffers", index);
  if (!object || !object->IsObject()) return entry;
  auto record = std::make_shared<LoaderBuffer>();
  if (!json::GetU32(*object, "byteLength", record->byteLength)) return entry;

  const rapidjson::Value* uriValue = json::Member(*object, "uri");
  if (!uriValue) {
    // Only buffer 0 may omit its URI and take the binary chunk. The chunk may be longer than the
    // buffer, as GLB pads chunks to 4 bytes: a buffer of 1022 bytes fits a chunk of 1024.
    if (glbHeader_ && glbHeader_->chunk1Type != 0 && index == 0 && glbHeader_->chunk1Length >= record->byteLength &&
        glbHeader_->chunk1Data) {
      record->data = glbHeader_->chunk1Data;
      // Sharing the model's resource keeps the chunk's bytes alive for views that outlast the
      // loader.
      record->resource = modelData_;
      entry = record;
    }
    return entry;
  }
  std::string uri;
  if (!json::AsString(*uriValue, uri)) return entry;

  const auto [isData, prefix] = DecodeDataUri(uri);
  if (isData) {
    uint8_t* bytes = nullptr;
    if (!DecodeBase64Exact(uri.data() + prefix, uri.size() - prefix, record->byteLength, &bytes)) return entry;
    auto resource = std::make_shared<BufferResource>();
    resource->data = bytes;
    resource->size = record->byteLength;
    resource->loaded = true;
    // DecodeBase64Exact hands over malloc'ed memory, so it has to be released with free and not
    // delete.
    resource->onDestroy = [bytes](IResource*) { std::free(bytes); };
    record->data = bytes;
    record->resource = resource;
    entry = record;
    return entry;
  }

  std::string filePath;
  // A refused URI leaves the buffer empty without setting fileError_, so the load itself can still
  // succeed. A permitted path that cannot be read does fail the load.
  if (!ResolveUriPath(path_, uri, filePath)) return entry;
  // Only the bytes the buffer declares are read, whatever the file holds.
  auto file = std::make_shared<FileResource>(filePath, record->byteLength);
  if (!file->IsLoaded()) {
    if (fileError_ == 0) fileError_ = kErrGltfBufferFile;
    return entry;
  }
  // A file shorter than declared gives an empty buffer, since views are checked against byteLength
  // and not against the file's real size.
  if (file->size < record->byteLength || record->byteLength == 0) return entry;
  auto resource = std::make_shared<BufferResource>();
  resource->data = file->data;
  resource->size = record->byteLength;
  resource->loaded = true;
  resource->dependencies.push_back(file);
  record->data = file->data;
  record->path = filePath;
  record->resource = resource;
  entry = record;
  return entry;
}

// Successful views are cached; a failed one is looked up again on the next call, though its buffer
// is not read again.
std::shared_ptr<LoaderBufferView> glTF2_Loader::LoadBufferView(uint32_t index) {
  auto cached = bufferViewCache_.find(index);
  if (cached != bufferViewCache_.end()) return cached->second;
  const rapidjson::Value* object = Section("bufferViews", index);
  if (!object || !object->IsObject()) return nullptr;

  auto record = std::make_shared<LoaderBufferView>();
  if (!json::GetU32(*object, "buffer", record->buffer)) return nullptr;
  std::shared_ptr<LoaderBuffer> buffer = LoadBuffer(record->buffer);
  if (!buffer || !buffer->data) return nullptr;
  json::GetU32(*object, "byteStride", record->byteStride);
  // A stride of 0 is no stride: the elements are packed.
  if (record->byteStride == 0) record->byteStride = kNoIndex;
  json::GetU32(*object, "byteOffset", record->byteOffset);
  if (!json::GetU32(*object, "byteLength", record->byteLength)) return nullptr;
  json::GetU32(*object, "target", record->target);
  // The sum is made in 64 bits because 32 would wrap: offset 0xFFFFFFF0 plus length 0x20 would
  // become 0x10 and pass.
  if (static_cast<uint64_t>(record->byteOffset) + record->byteLength > buffer->byteLength) return nullptr;

  record->data = buffer->data + record->byteOffset;
  auto resource = std::make_shared<BufferResource>();
  resource->data = record->data;
  resource->size = record->byteLength;
  resource->loaded = true;
  resource->dependencies.push_back(buffer->resource);
  record->resource = resource;
  bufferViewCache_[index] = record;
  return record;
}

// Reads the description alone and touches no buffer data. Whether the elements fit in their view
// is checked in ReadAccessor.
std::shared_ptr<LoaderAccessor> glTF2_Loader::LoadAccessor(uint32_t index) {
  auto cached = accessorCache_.find(index);
  if (cached != accessorCache_.end()) return cached->second;
  const rapidjson::Value* object = Section("accessors", index);
  if (!object || !object->IsObject()) return nullptr;

  auto record = std::make_shared<LoaderAccessor>();
  json::GetU32(*object, "bufferView", record->bufferView);
  json::GetU32(*object, "byteOffset", record->byteOffset);
  if (!json::GetU32(*object, "componentType", record->componentType)) return nullptr;
  if (ComponentByteSize(record->componentType) == 0) return nullptr;
  // A count of 0 is refused here, and ReadAccessor relies on that when it computes count - 1.
  if (!json::GetU32(*object, "count", record->count) || record->count == 0) return nullptr;
  std::string type;
  if (!json::GetString(*object, "type", type)) return nullptr;
  auto it = AccessorTypeMap.find(type);
  record->type = it == AccessorTypeMap.end() ? gltf::kTypeUnknown : it->second;
  json::GetString(*object, "name", record->name);
  // "min" and "max" are kept only when every element is a number.
  for (auto [key, dest] : {std::pair{"max", &record->max}, std::pair{"min", &record->min}}) {
    const rapidjson::Value* array = json::ArrayMember(*object, key);
    if (!array) continue;
    // Values are gathered in a local vector so that a bad element halfway through leaves the
    // record's field empty, not partly filled.
    std::vector<float> values;
    bool ok = true;
    for (const auto& v : array->GetArray()) {
      float f = 0;
      if (!json::AsF32(v, f)) {
        ok = false;
        break;
      }
      values.push_back(f);
    }
    if (ok) *dest = std::move(values);
  }
  accessorCache_[index] = record;
  return record;
}

bool glTF2_Loader::ReadAccessor(uint32_t index, AccessorData& out) {
  std::shared_ptr<LoaderAccessor> accessor = LoadAccessor(index);
  if (!accessor) return false;
  const uint32_t elementSize = ComponentByteSize(accessor->componentType) * ComponentCountOfType(accessor->type);
  if (elementSize == 0) return false;
  std::shared_ptr<LoaderBufferView> view = LoadBufferView(accessor->bufferView);
  if (!view || !view->data) return false;
  // An explicit stride lets attributes be interleaved; without one, elements follow each other at
  // elementSize.
  const uint32_t stride = view->byteStride != kNoIndex ? view->byteStride : elementSize;
  // Every offset and length in 64 bits: the last element ends inside the view.
  const uint64_t end = static_cast<uint64_t>(accessor->byteOffset) +
                       static_cast<uint64_t>(accessor->count - 1) * stride + elementSize;
  // The last element counts with its own size and not a full stride, so interleaved data may end
  // right after it. For 24 float VEC3 elements, packed at offset 0, end is 23 * 12 + 12 = 288: a
  // view of 288 bytes passes and one of 287 does not.
  if (end > view->byteLength) return false;
  out.data = view->data + accessor->byteOffset;
  out.stride = stride;
  out.elementSize = elementSize;
  out.count = accessor->count;
  // The shared pointers are moved last because the lines above still read through them. Holding
  // the view in the result keeps out.data valid while the caller uses it.
  out.accessor = std::move(accessor);
  out.view = std::move(view);
  return true;
}

}  // namespace brx
