#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/math/mat4.h"
#include "engine/rendering/buffer_resource.h"
#include "engine/util/error_code.h"
#include "engine/util/json_reader.h"

namespace brx {

struct AABBox;
class AnimationComponent;
class Context;
class Mesh;
class MaterialResource;
class MeshComponent;
class SceneComponent;
class BitmapBuffer;

// Result codes of LoadSceneFromFile.
inline constexpr uint32_t kErrGltfReadFile = MakeError(BRX_ERR_INVALID_MODEL_FILE, src::kImporterGltf2Loader, 64);
// The zlib wrapper: a stream that does not inflate into its declared size, a
// declared size outside 1 byte to 1 GiB, or one the stream could never
// produce, or memory for it that cannot be had.
inline constexpr uint32_t kErrGltfInflate = MakeError(BRX_ERR_INVALID_ARG, src::kImporterGltf2Loader, 82);
// JSON that does not parse to an object, or a GLB whose chunks do not fit.
inline constexpr uint32_t kErrGltfDocument = MakeError(BRX_ERR_INVALID_ARG, src::kImporterGltf2Loader, 129);
// Memory ran out while the scene was built.
inline constexpr uint32_t kErrGltfNoMem = MakeError(BRX_ERR_NO_MEM, src::kImporterGltf2Loader, 129);
// A file next to the model that the scene or its animations need cannot be
// read: an external buffer, or an image.
inline constexpr uint32_t kErrGltfBufferFile = MakeError(BRX_ERR_FILE_NOT_FOUND, src::kImporterGltf2Loader, 150);
inline constexpr uint32_t kErrGltfImageFile = MakeError(BRX_ERR_FILE_NOT_FOUND, src::kImporterGltf2Loader, 160);
// An image left out because the model's decoded images would pass
// kMaxModelImageBytes; the model loads without it (GetImageLimitError).
inline constexpr uint32_t kErrGltfImageMemory = MakeError(BRX_ERR_NOT_SUPPORT, src::kImporterGltf2Loader, 170);

inline constexpr uint32_t kWrapperMark = 0xFFFFFFFFu;
inline constexpr uint32_t kGlbMagic = 0x46546C67u;   // "glTF"
inline constexpr uint32_t kEctfMagic = 0x46546365u;  // "ecTF"
inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

// Largest inflated size the zlib wrapper may declare.
inline constexpr uint64_t kMaxInflatedSize = 1ull << 30;
// Deeper node nesting (children, skin joints) is refused.
inline constexpr uint32_t kMaxNodeDepth = 256;
// Decoded image memory one model may hold.
inline constexpr uint64_t kMaxModelImageBytes = 1ull << 30;
// Threads that decode one model's images side by side (the loading thread
// among them), at most one per hardware thread: enough that an avatar's
// dozen or so images decode in one round where the cores are there.
inline constexpr uint32_t kMaxImageDecodeThreads = 16;
// Sets of four joint influences the skinning programs take.
inline constexpr uint32_t kMaxInfluenceSets = 2;
// Morph targets kept per primitive (the shaders' weight block holds 200).
inline constexpr uint32_t kMaxLoadedMorphTargets = 200;

template <typename T>
struct default_array_deleter {
  void operator()(T* p) const { delete[] p; }
};

// Header and chunk table of a GLB or "ecTF" container. Chunk 1 fields are
// zero when the container has none.
struct GLBHeader {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t length = 0;
  uint32_t chunk0Length = 0;
  uint32_t chunk0Type = 0;
  const uint8_t* chunk0Data = nullptr;
  uint32_t chunk1Length = 0;
  uint32_t chunk1Type = 0;
  const uint8_t* chunk1Data = nullptr;
};

struct LoaderBuffer {
  uint32_t byteLength = 0;
  const uint8_t* data = nullptr;
  std::string path;
  std::shared_ptr<BufferResource> resource;
};

struct LoaderBufferView {
  uint32_t buffer = kNoIndex;
  uint32_t byteOffset = 0;
  uint32_t byteLength = kNoIndex;
  uint32_t byteStride = kNoIndex;  // kNoIndex: tightly packed
  uint32_t target = kNoIndex;
  const uint8_t* data = nullptr;
  std::shared_ptr<BufferResource> resource;
};

struct LoaderAccessor {
  uint32_t bufferView = kNoIndex;
  uint32_t byteOffset = 0;
  uint32_t componentType = kNoIndex;
  uint32_t count = kNoIndex;
  uint32_t type = kNoIndex;
  std::vector<float> min;
  std::vector<float> max;
  std::string name;
};

struct LoaderSkin {
  std::vector<Mat4> inverseBindMatrices;
  // Same length as inverseBindMatrices; a joint that could not be loaded
  // keeps its place as a null entry (the palette takes it as identity).
  std::vector<std::shared_ptr<SceneComponent>> joints;
  std::shared_ptr<SceneComponent> skeleton;
};

struct LoaderTexture {
  uint32_t source = kNoIndex;
};

struct LoaderImage {
  std::string mimeType;
  uint32_t bufferView = kNoIndex;
  std::string uri;
  // As decoded, gray widened to (g, g, g, 1).
  std::shared_ptr<BitmapBuffer> bitmap;
  // What colour slots (base colour, emissive, sheen colour) sample: 16-bit
  // colour decoded from sRGB into linear 16-bit values, since the GPU has no
  // sRGB form of that format; the bitmap itself otherwise. Made at first use.
  std::shared_ptr<BitmapBuffer> colourBitmap;
};

struct LoaderAnimSampler {
  const uint8_t* input = nullptr;  // f32 key times, read unaligned
  uint32_t inputCount = 0;
  uint32_t interpolation = 1;
  const uint8_t* output = nullptr;  // first output element, read unaligned
  uint32_t outputElementSize = 0;
  uint32_t outputCount = 0;
  // Bytes between consecutive output elements.
  uint32_t outputStride = 0;
  // Bytes between consecutive input times.
  uint32_t inputStride = 4;
  // The output accessor's componentType and components per element.
  uint32_t outputComponentType = 0;
  uint32_t outputComponents = 0;
};

// Keyword tables, built during static initialisation and only read after.
extern const std::map<std::string, uint32_t> AccessorTypeMap;
extern const std::map<std::string, uint32_t> AttributeSemanticMap;
extern const std::map<std::string, uint32_t> InterpolationMap;

// Bytes of one component (componentType 5120 to 5126), 0 for anything else.
uint32_t ComponentByteSize(uint32_t componentType);
// Components per element of an accessor type id (0 to 7), 0 otherwise.
uint32_t ComponentCountOfType(uint32_t type);

// (true, prefix length) when `uri` starts with one of the four base64 data
// prefixes the loader accepts for buffers.
std::pair<bool, size_t> DecodeDataUri(const std::string& uri);
// Decodes base64 that must yield exactly `expected` bytes (expected > 0).
// On success *out holds malloc'ed memory the caller frees; else *out is null.
bool DecodeBase64Exact(const char* text, uint64_t length, uint64_t expected, uint8_t** out);
// (semantic, set index); semantic 0 when the base name is not in the table.
std::pair<uint8_t, uint32_t> ParseAttributeSemantic(const std::string& name);

// The file a relative URI names next to the model: percent-decoded and
// joined to the model's folder. False for URIs that must not be opened: an
// empty one, a scheme (data: URIs are decoded by their readers, never
// opened), an absolute path, or one that decodes to a NUL byte.
bool ResolveUriPath(const std::string& modelPath, const std::string& uri, std::string& out);

// Turns one glTF 2.0 model file (JSON or GLB, optionally zlib-wrapped) into
// scene nodes, mesh components with CPU-side mesh data, decoded images and
// animation components. Creates no GPU object. Used by one thread at a time.
class glTF2_Loader {
 public:
  explicit glTF2_Loader(Context* context);
  virtual ~glTF2_Loader();

  glTF2_Loader(const glTF2_Loader&) = delete;
  glTF2_Loader& operator=(const glTF2_Loader&) = delete;

  // 0 also when the document has no scene (root then stays empty). Parts of
  // the document that cannot be read are left out without changing the
  // result, except a buffer or image file the model needs that cannot be
  // read (kErrGltfBufferFile, kErrGltfImageFile). root and animations are
  // written only on success.
  uint32_t LoadSceneFromFile(const std::string& path, std::shared_ptr<SceneComponent>& root,
                             std::vector<std::shared_ptr<AnimationComponent>>& animations);

  // glTF mesh index to the first node's instance of that mesh.
  std::map<uint32_t, std::shared_ptr<MeshComponent>>& GetMeshCache() { return meshCache_; }
  // glTF mesh index to every node's instance of that mesh, in load order
  // (the first is the cached one).
  const std::map<uint32_t, std::vector<std::shared_ptr<MeshComponent>>>& GetMeshInstances() const {
    return meshInstances_;
  }
  std::map<uint32_t, std::shared_ptr<SceneComponent>>& GetNodeCache() { return nodeCache_; }
  std::map<std::string, std::shared_ptr<SceneComponent>>& GetNodesByName() { return nodesByName_; }
  rapidjson::Document& GetDocument() { return document_; }
  const GLBHeader* GetGLBHeader() const { return glbHeader_.get(); }
  // kErrGltfImageMemory when the last load left an image out for the
  // model's image memory limit, else 0.
  uint32_t GetImageLimitError() const { return imageLimitError_; }
  // Bytes of decoded image memory the last load holds.
  uint64_t GetImageBytes() const { return imageBytes_; }

  // Data layer; each gives an empty pointer on failure.
  std::shared_ptr<LoaderBuffer> LoadBuffer(uint32_t index);
  std::shared_ptr<LoaderBufferView> LoadBufferView(uint32_t index);
  std::shared_ptr<LoaderAccessor> LoadAccessor(uint32_t index);

  // Scene tree, meshes and skins.
  std::shared_ptr<SceneComponent> LoadDefaultScene();
  std::shared_ptr<SceneComponent> LoadScene(uint32_t index);
  std::shared_ptr<SceneComponent> LoadNode(uint32_t index);
  // nodeWeights: the morph weights the node gives its instance, if any;
  // animatedWeights: an animation moves them, so the instance shares no
  // primitives with another.
  std::shared_ptr<MeshComponent> LoadMesh(uint32_t index, bool hasSkin, uint32_t skinIndex,
                                          const std::vector<float>* nodeWeights = nullptr,
                                          bool animatedWeights = false);
  std::shared_ptr<LoaderSkin> LoadSkin(uint32_t index);
  std::shared_ptr<Mesh> LoadPrimitive(const rapidjson::Value& primitive);
  // Fills the mesh's morph-target resource from "targets" and grows `box`
  // by the position displacements. vertexCount is the primitive's.
  void ConverterToMorphStreamUnitFromTargets(std::shared_ptr<Mesh>& mesh, const rapidjson::Value& targets, AABBox& box,
                                             uint32_t vertexCount);

  // Materials, textures and images.
  std::shared_ptr<MaterialResource> LoadMaterial(uint32_t index, bool hasTangents);
  void LoadPbrMetallicRoughness(const rapidjson::Value& object, MaterialResource& material);
  void LoadClearcoat(const rapidjson::Value& object, MaterialResource& material);
  void LoadSheen(const rapidjson::Value& object, MaterialResource& material);
  std::shared_ptr<LoaderTexture> LoadTexture(uint32_t index);
  std::shared_ptr<LoaderImage> LoadImage(uint32_t index);

  // Animations.
  void LoadAnimations(std::vector<std::shared_ptr<AnimationComponent>>& out);
  std::shared_ptr<LoaderAnimSampler> LoadAnimSampler(uint32_t index, const rapidjson::Value& animation);

  // The bytes of an accessor's elements: element i starts at
  // data + i * stride and holds elementSize bytes, all inside its view.
  struct AccessorData {
    const uint8_t* data = nullptr;
    uint32_t stride = 0;
    uint32_t elementSize = 0;
    uint32_t count = 0;
    std::shared_ptr<LoaderAccessor> accessor;
    std::shared_ptr<LoaderBufferView> view;
  };
  // False when the accessor, its view or its range cannot be read.
  bool ReadAccessor(uint32_t index, AccessorData& out);

 private:
  const rapidjson::Value* Section(const char* name, uint32_t index) const;
  // `colour`: the slot holds colour (sampled as sRGB).
  bool SetBitmapFromTextureRef(const rapidjson::Value& ref, std::shared_ptr<BitmapBuffer>& field, bool colour);
  // Decodes one image within the model's image memory.
  std::shared_ptr<BitmapBuffer> DecodeModelImage(const uint8_t* data, uint64_t size, uint32_t kind);
  // Takes `bytes` of the model's image memory; false (nothing taken) when
  // they do not fit.
  bool TakeImageBytes(uint64_t bytes);

  // While the scene is read, images are not decoded where they are first
  // needed: their bytes and every step that hands out or shares a bitmap are
  // kept in order, and DecodeDeferredImages decodes the images side by side
  // and then replays the steps as one serial load would have taken them, so
  // the model's image memory picks the same images. Outside a scene load
  // images decode at once.
  struct DeferredDecode {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint32_t kind = 0;
    std::shared_ptr<void> owner;  // keeps data alive (decoded base64, a file's bytes)
    uint32_t headerFormat = 0;    // what the decoder reads from the header
    uint32_t width = 0;
    uint32_t height = 0;
    bool ahead = false;  // decoded by DecodeDeferredImages' workers
    bool gray = false;   // decoded as gray; bitmap holds it widened
    std::shared_ptr<BitmapBuffer> bitmap;
    std::exception_ptr failure;
  };
  struct ImageStep {
    enum Kind : uint8_t { kDecode, kShare, kAssign } kind = kDecode;
    bool colour = false;
    uint32_t decode = 0;  // kDecode: index into deferredDecodes_
    std::shared_ptr<LoaderImage> image;
    std::shared_ptr<LoaderImage> from;               // kShare
    std::shared_ptr<BitmapBuffer>* field = nullptr;  // kAssign
  };
  // The deferred decodes that fit the model's image memory, run on helper
  // threads from the moment the walk finds them; the walk goes on meanwhile.
  // Finish has the calling thread take what no helper has taken, waits for
  // every decode and ends the helpers; the queue can then be used again.
  class DecodeQueue {
   public:
    DecodeQueue() = default;
    ~DecodeQueue() { Finish(); }
    DecodeQueue(const DecodeQueue&) = delete;
    DecodeQueue& operator=(const DecodeQueue&) = delete;
    // A helper starts when more decodes wait than helpers are idle, up to
    // the decode thread limit with the thread that finishes; one that
    // cannot start leaves its share to the others.
    void Add(DeferredDecode& decode);
    void Finish() noexcept;

   private:
    void Work();
    // Takes the next waiting decode and runs it with the lock released;
    // false when none waits.
    bool RunNext(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<DeferredDecode*> waiting_;  // in the walk's order; next_ onwards not yet taken
    size_t next_ = 0;
    size_t idle_ = 0;
    bool closing_ = false;
    std::vector<std::thread> helpers_;  // changed by the walking thread only
  };
  // Reads the header of the decode just deferred and, when it fits in the
  // image memory with every image deferred before it, queues it.
  void PlanDeferredDecode(DeferredDecode& decode);
  // image->bitmap from these bytes now, or as a deferred step.
  void DecodeImageOf(const std::shared_ptr<LoaderImage>& image, const uint8_t* data, uint64_t size, uint32_t kind,
                     std::shared_ptr<void> owner);
  // field from the image's bitmap (its colour form for colour slots).
  void AssignBitmap(LoaderImage& image, std::shared_ptr<BitmapBuffer>& field, bool colour);
  void DecodeDeferredImages();
  // The deferred decode's bitmap within the model's image memory, as
  // DecodeModelImage would have made it at this point of the load.
  std::shared_ptr<BitmapBuffer> TakeDeferredDecode(DeferredDecode& decode);

  Context* context_;
  rapidjson::Document document_;
  std::map<uint32_t, std::shared_ptr<SceneComponent>> nodeCache_;
  std::map<std::string, std::shared_ptr<SceneComponent>> nodesByName_;
  std::map<uint32_t, std::shared_ptr<MeshComponent>> meshCache_;
  std::map<uint32_t, std::vector<std::shared_ptr<MeshComponent>>> meshInstances_;
  // Instances whose node gives weights of its own or whose weights an
  // animation moves.
  struct InstanceWeights {
    std::vector<float> weights;
    bool animated = false;
  };
  std::map<const MeshComponent*, InstanceWeights> instanceWeights_;
  // The nodes that a "weights" channel of some animation targets, read from
  // the document once per load.
  const std::set<uint32_t>& WeightsAnimated();
  std::set<uint32_t> weightsAnimated_;
  bool weightsAnimatedKnown_ = false;
  std::map<uint32_t, std::shared_ptr<MaterialResource>> materialCache_;
  std::map<uint32_t, std::shared_ptr<LoaderTexture>> textureCache_;
  std::map<uint32_t, std::shared_ptr<LoaderImage>> imageCache_;
  std::map<uint32_t, std::shared_ptr<LoaderSkin>> skinCache_;
  std::map<uint32_t, std::shared_ptr<LoaderAnimSampler>> samplerCache_;
  std::map<uint32_t, std::shared_ptr<LoaderBuffer>> bufferCache_;
  std::map<uint32_t, std::shared_ptr<LoaderBufferView>> bufferViewCache_;
  std::map<uint32_t, std::shared_ptr<LoaderAccessor>> accessorCache_;
  std::string path_;
  // The first file the load needed and could not read (0: none).
  uint32_t fileError_ = 0;
  uint32_t imageLimitError_ = 0;
  uint64_t imageBytes_ = 0;
  bool deferImages_ = false;
  // A deque: the helpers hold on to its elements while the walk adds more.
  std::deque<DeferredDecode> deferredDecodes_;
  std::vector<ImageStep> imageSteps_;
  // The image memory the queued decodes will take, from imageBytes_ when the
  // walk began.
  uint64_t plannedImageBytes_ = 0;
  std::shared_ptr<BufferResource> modelData_;
  std::unique_ptr<GLBHeader> glbHeader_;

  // Recursion guard of the node walk: nodes whose LoadNode has started but
  // not yet cached them (re-entering one would recurse without end), the
  // nodes whose members are being read (a child among them would close a
  // cycle), and the current nesting depth.
  std::set<uint32_t> nodesEntering_;
  std::set<uint32_t> skinsEntering_;
  std::vector<const SceneComponent*> nodePath_;
  uint32_t nodeDepth_ = 0;
  // Last, so that it goes first: no decode outlives the bytes it reads.
  DecodeQueue decodeQueue_;
};

}  // namespace brx
