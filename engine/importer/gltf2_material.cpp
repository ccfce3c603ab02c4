/*
 * Builds a MaterialResource from a glTF material by reading its factors and following each texture
 * reference from texture to image to bitmap, with a cache by index at each of the three levels.
 * While deferImages_ is set, the walk only records ordered steps, and helper threads decode ahead
 * those images that fit the planned memory. DecodeDeferredImages then ends the deferral, waits for
 * the helpers and replays the steps on the calling thread. Bitmaps are charged to the model's
 * total, imageBytes_, only by direct decoding or by the replay, so the load order, not thread
 * timing, decides which images fit.
 */
#include "engine/importer/gltf2_loader.h"
#include "engine/rendering/mesh.h"
#include "engine/util/base64.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/file_resource.h"
#include "engine/util/image_decoder.h"
#include "engine/util/parallel_for.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace brx {

namespace {

std::shared_ptr<BitmapBuffer> NewBitmap(uint32_t width, uint32_t height, uint32_t format) {
  auto bitmap = std::make_shared<BitmapBuffer>();
  if (!bitmap->Allocate(width, height, format)) return nullptr;
  return bitmap;
}

// The sRGB decode of every 16-bit value, into 16-bit linear values.
const std::vector<uint16_t>& SrgbToLinear16() {
  // Built once, on first use; the language makes the initialisation of a local static safe between
  // threads.
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (uint32_t v = 0; v < 65536; ++v) {
      const double c = v / 65535.0;
      // The sRGB curve is a straight line near black and a power above it. For v = 2650, c is
      // about 0.0404, so the line applies: 2650 / 12.92 = 205.1, stored as 205. For v = 65535 the
      // power gives 1.0, stored as 65535.
      const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
      t[v] = static_cast<uint16_t>(std::lround(linear * 65535.0));
    }
    return t;
  }();
  return table;
}

// An RGBA16 bitmap with its colour channels decoded from sRGB; alpha as it is.
std::shared_ptr<BitmapBuffer> LinearRgba16(const BitmapBuffer& srgb) {
  std::shared_ptr<BitmapBuffer> linear = NewBitmap(srgb.width, srgb.height, PIXEL_FORMAT_RGBA16_UNORM);
  if (!linear) return nullptr;
  const std::vector<uint16_t>& table = SrgbToLinear16();
  for (uint32_t y = 0; y < srgb.height; ++y) {
    // Each bitmap is stepped by its own stride, so the two may pad their rows differently.
    const uint8_t* in = srgb.data + static_cast<uint64_t>(y) * srgb.stride;
    uint8_t* out = linear->data + static_cast<uint64_t>(y) * linear->stride;
    for (uint32_t i = 0; i < 4 * srgb.width; ++i) {
      uint16_t v;
      std::memcpy(&v, in + 2ull * i, 2);
      // i counts 16-bit samples, four to a pixel, so i % 4 == 3 is alpha, which is not sRGB
      // encoded.
      if (i % 4 != 3) v = table[v];
      std::memcpy(out + 2ull * i, &v, 2);
    }
  }
  return linear;
}

uint64_t BitmapBytes(const BitmapBuffer& bitmap) { return static_cast<uint64_t>(bitmap.stride) * bitmap.height; }

}  // namespace

// Charges bytes to the model's image memory, or refuses and keeps the first limit error. Comparing
// with what is left, rather than adding first, keeps a huge size from wrapping around. With a
// limit of 100 and 70 taken, 30 is accepted and 31 refused.
bool glTF2_Loader::TakeImageBytes(uint64_t bytes) {
  if (bytes > kMaxModelImageBytes - imageBytes_) {
    if (imageLimitError_ == 0) imageLimitError_ = kErrGltfImageMemory;
    return false;
  }
  imageBytes_ += bytes;
  return true;
}

std::shared_ptr<BitmapBuffer> glTF2_Loader::DecodeModelImage(const uint8_t* data, uint64_t size, uint32_t kind) {
  bool tooLarge = false;
  // The decoder gets only the memory still left as its limit, and reports through tooLarge when
  // that was the reason for failing.
  std::shared_ptr<BitmapBuffer> bitmap = DecodeImage(data, size, kind, kMaxModelImageBytes - imageBytes_, &tooLarge);
  if (tooLarge && imageLimitError_ == 0) imageLimitError_ = kErrGltfImageMemory;
  if (!bitmap) return nullptr;
  // The RGBA copy is what the model keeps, so its size is charged, and before the copy is made. A
  // gray image that passed the decoder's limit can still be refused here.
  if (bitmap->format == PIXEL_FORMAT_R8_UNORM) {
    // Gray reads as gray in every channel, not as red.
    if (!TakeImageBytes(DecodedImageBytes(bitmap->width, bitmap->height, PIXEL_FORMAT_RGBA8_UNORM))) return nullptr;
    return GrayToRgba(*bitmap);
  }
  if (!TakeImageBytes(BitmapBytes(*bitmap))) return nullptr;
  return bitmap;
}

// True means that the reference led to an image, not that there are pixels: the field may still
// receive a null bitmap, at once or in the replay.
bool glTF2_Loader::SetBitmapFromTextureRef(const rapidjson::Value& ref, std::shared_ptr<BitmapBuffer>& field,
                                           bool colour) {
  uint32_t textureIndex = 0;
  if (!json::GetU32(ref, "index", textureIndex)) return false;
  std::shared_ptr<LoaderTexture> texture = LoadTexture(textureIndex);
  if (!texture) return false;
  std::shared_ptr<LoaderImage> image = LoadImage(texture->source);
  if (!image) return false;
  if (deferImages_) {
    ImageStep step;
    step.kind = ImageStep::kAssign;
    step.image = image;
    // The field's address is kept until the replay, so the object that holds it must stay alive
    // and in place. LoadMaterial ensures this by putting the material in materialCache_.
    step.field = &field;
    step.colour = colour;
    imageSteps_.push_back(std::move(step));
    return true;
  }
  AssignBitmap(*image, field, colour);
  return true;
}

void glTF2_Loader::AssignBitmap(LoaderImage& image, std::shared_ptr<BitmapBuffer>& field, bool colour) {
  if (!colour || !image.bitmap) {
    field = image.bitmap;
    return;
  }
  // The colour version is kept on the image, so further colour uses share it. Only RGBA16 gets a
  // decoded copy, charged on top of the original; other formats use the same bitmap for both
  // purposes. If the copy is refused, the field becomes null and a later colour use tries again.
  if (!image.colourBitmap) {
    image.colourBitmap = image.bitmap;
    if (image.bitmap->format == PIXEL_FORMAT_RGBA16_UNORM) {
      image.colourBitmap = TakeImageBytes(BitmapBytes(*image.bitmap)) ? LinearRgba16(*image.bitmap) : nullptr;
    }
  }
  field = image.colourBitmap;
}

// Decodes at once, or queues the bytes for later. The owner keeps the queued bytes alive until the
// replay has finished; with a null owner, as for buffer views, something else must keep them that
// long.
void glTF2_Loader::DecodeImageOf(const std::shared_ptr<LoaderImage>& image, const uint8_t* data, uint64_t size,
                                 uint32_t kind, std::shared_ptr<void> owner) {
  if (!deferImages_) {
    image->bitmap = DecodeModelImage(data, size, kind);
    return;
  }
  DeferredDecode decode;
  decode.data = data;
  decode.size = size;
  decode.kind = kind;
  decode.owner = std::move(owner);
  // The queue is given this element's address, so the container must not move its elements as it
  // grows.
  deferredDecodes_.push_back(std::move(decode));
  ImageStep step;
  step.kind = ImageStep::kDecode;
  step.decode = static_cast<uint32_t>(deferredDecodes_.size() - 1);
  step.image = image;
  imageSteps_.push_back(std::move(step));
  // Comes last because a helper may start on the entry as soon as it is queued; its inputs must be
  // complete by then.
  PlanDeferredDecode(deferredDecodes_.back());
}

void glTF2_Loader::PlanDeferredDecode(DeferredDecode& decode) {
  // From the header, in load order: an image that fits when every one
  // before it decodes is decoded ahead. Together they stay within the
  // model's image memory; any other image decodes during the replay, with
  // whatever memory is left by then.
  ImageHeader header;
  // This call is only for the header: the limit is zero and the returned bitmap is ignored.
  DecodeImage(decode.data, decode.size, decode.kind, 0, nullptr, &header);
  if (header.format == PIXEL_FORMAT_UNKNOWN) return;  // fails before its size is known, under any limit
  decode.headerFormat = header.format;
  decode.width = header.width;
  decode.height = header.height;
  // need is what the decoder produces and take is what the model is charged afterwards. They
  // differ for gray images, which are widened to RGBA8, and the larger of the two must fit.
  const uint64_t need = DecodedImageBytes(header.width, header.height, header.format);
  const uint64_t take = header.format == PIXEL_FORMAT_R8_UNORM
                            ? DecodedImageBytes(header.width, header.height, PIXEL_FORMAT_RGBA8_UNORM)
                            : need;
  if (std::max(need, take) > kMaxModelImageBytes - plannedImageBytes_) return;
  plannedImageBytes_ += take;
  // Set before queueing. From Add until Finish returns, the entry's result fields belong to
  // whichever thread decodes it.
  decode.ahead = true;
  decodeQueue_.Add(decode);
}

void glTF2_Loader::DecodeQueue::Add(DeferredDecode& decode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(&decode);
    wake_.notify_one();
    const size_t limit = std::min<size_t>(kMaxImageDecodeThreads, HardwareThreads());
    // A thread is started only when more entries wait than helpers sleep. The extra 1 counts the
    // calling thread, which decodes too in Finish: a limit of 4 allows 3 helpers, and a limit of 1
    // allows none, leaving all the work to Finish.
    if (waiting_.size() - next_ <= idle_ || helpers_.size() + 1 >= limit) return;
  }
  try {
    helpers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // Fewer helpers: the others, and Finish, take the rest.
  } catch (const std::bad_alloc&) {
  }
}

// Called with the lock held and returns with it held, but releases it while decoding. Advancing
// next_ before the release gives each entry to exactly one thread.
bool glTF2_Loader::DecodeQueue::RunNext(std::unique_lock<std::mutex>& lock) {
  if (next_ >= waiting_.size()) return false;
  DeferredDecode& decode = *waiting_[next_++];
  lock.unlock();
  try {
    // The full limit is passed, not what is left, because imageBytes_ belongs to the loading
    // thread. TakeDeferredDecode makes the check against the memory left.
    decode.bitmap = DecodeImage(decode.data, decode.size, decode.kind, kMaxModelImageBytes);
    if (decode.bitmap && decode.bitmap->format == PIXEL_FORMAT_R8_UNORM) {
      // Remembered because the format no longer shows it after the conversion, and the replay
      // charges gray images differently.
      decode.gray = true;
      decode.bitmap = GrayToRgba(*decode.bitmap);
    }
  } catch (...) {
    // An exception that left a helper thread would end the program, so it is stored and rethrown
    // when the replay reaches this image.
    decode.bitmap.reset();
    decode.failure = std::current_exception();
  }
  lock.lock();
  return true;
}

void glTF2_Loader::DecodeQueue::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (RunNext(lock)) continue;
    // Looked at only once no entry is left, so closing never drops queued work. The lock is held
    // from that check until the wait begins, so no wake-up is lost, and a spurious one merely goes
    // round the loop again.
    if (closing_) return;
    ++idle_;
    wake_.wait(lock);
    --idle_;
  }
}

void glTF2_Loader::DecodeQueue::Finish() noexcept {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    // The calling thread takes entries as well, so the queue empties even if no helper could be
    // started.
    while (RunNext(lock)) {
    }
  }
  // Joined without the lock, which the helpers need in order to store their last results and
  // leave. After this no other thread touches the entries, and the queue can be reset for reuse.
  for (std::thread& helper : helpers_) helper.join();
  helpers_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.clear();
  next_ = 0;
  closing_ = false;
}

void glTF2_Loader::DecodeDeferredImages() {
  deferImages_ = false;
  // Must come before the replay, which reads the helpers' results without a lock.
  decodeQueue_.Finish();

  // The steps as the scene walk took them.
  for (ImageStep& step : imageSteps_) {
    switch (step.kind) {
      case ImageStep::kDecode: step.image->bitmap = TakeDeferredDecode(deferredDecodes_[step.decode]); break;
      case ImageStep::kShare:
        // Any decode step of the source image was recorded before this one, so its bitmap is
        // already settled.
        step.image->bitmap = step.from->bitmap;
        step.image->colourBitmap = step.from->colourBitmap;
        break;
      case ImageStep::kAssign: AssignBitmap(*step.image, *step.field, step.colour); break;
    }
  }
  // Also drops the field addresses and, with the decodes, the owners of the encoded bytes.
  imageSteps_.clear();
  deferredDecodes_.clear();
}

std::shared_ptr<BitmapBuffer> glTF2_Loader::TakeDeferredDecode(DeferredDecode& decode) {
  if (!decode.ahead) return DecodeModelImage(decode.data, decode.size, decode.kind);
  // The checks DecodeModelImage makes, in its order, on what was decoded.
  if (DecodedImageBytes(decode.width, decode.height, decode.headerFormat) > kMaxModelImageBytes - imageBytes_) {
    // The plan did not count the linear copies of 16-bit colour images, so an image decoded ahead
    // may no longer fit when its turn comes.
    if (imageLimitError_ == 0) imageLimitError_ = kErrGltfImageMemory;
    return nullptr;
  }
  // Follows the size check because a direct decode would have been refused for its size before it
  // could fail this way.
  if (decode.failure) std::rethrow_exception(decode.failure);
  std::shared_ptr<BitmapBuffer> bitmap = std::move(decode.bitmap);
  if (decode.gray) {
    if (!TakeImageBytes(DecodedImageBytes(decode.width, decode.height, PIXEL_FORMAT_RGBA8_UNORM))) return nullptr;
    return bitmap;
  }
  if (!bitmap || !TakeImageBytes(BitmapBytes(*bitmap))) return nullptr;
  return bitmap;
}

// The first call for an index fixes the result: later calls get the cached material whatever their
// hasTangents. A missing or malformed material gives null and is not cached.
std::shared_ptr<MaterialResource> glTF2_Loader::LoadMaterial(uint32_t index, bool hasTangents) {
  auto cached = materialCache_.find(index);
  if (cached != materialCache_.end()) return cached->second;
  const rapidjson::Value* object = Section("materials", index);
  if (!object || !object->IsObject()) return nullptr;

  auto material = std::make_shared<MaterialResource>();
  material->loaded = true;
  for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    const rapidjson::Value& value = it->value;
    if (key == "pbrMetallicRoughness") {
      LoadPbrMetallicRoughness(value, *material);
    } else if (key == "name") {
      json::AsString(value, material->name);
    } else if (key == "normalTexture") {
      // Normal maps need tangents: the first primitive decides for all.
      if (hasTangents && value.IsObject()) {
        // Without tangents the normal image is not even loaded, so it costs no image memory, and
        // normalScale keeps its default.
        SetBitmapFromTextureRef(value, material->images[MaterialResource::kNormal], false);
        json::GetF32(value, "scale", material->normalScale);
      }
    } else if (key == "occlusionTexture") {
      if (value.IsObject()) {
        SetBitmapFromTextureRef(value, material->images[MaterialResource::kOcclusion], false);
        json::GetF32(value, "strength", material->occlusionStrength);
      }
    } else if (key == "emissiveTexture") {
      if (value.IsObject()) SetBitmapFromTextureRef(value, material->images[MaterialResource::kEmissive], true);
    } else if (key == "emissiveFactor") {
      json::GetFloats(&value, 3, material->emissiveFactor);
    } else if (key == "alphaMode") {
      std::string mode;
      // "OPAQUE" and unknown modes both give 0; a value that is not a string leaves the default.
      if (json::AsString(value, mode)) material->alphaMode = mode == "MASK" ? 1 : mode == "BLEND" ? 2 : 0;
    } else if (key == "alphaCutoff") {
      json::AsF32(value, material->alphaCutoff);
    } else if (key == "doubleSided") {
      material->doubleSided = value.IsTrue() ? 1 : 0;
    } else if (key == "extensions" && value.IsObject()) {
      for (auto ext = value.MemberBegin(); ext != value.MemberEnd(); ++ext) {
        const std::string name(ext->name.GetString(), ext->name.GetStringLength());
        if (!ext->value.IsObject()) continue;
        if (name == "KHR_materials_clearcoat") {
          LoadClearcoat(ext->value, *material);
        } else if (name == "KHR_materials_sheen") {
          LoadSheen(ext->value, *material);
        } else if (name == "KHR_materials_ior") {
          // Applies when the extension is present without an "ior" of its own; without the
          // extension the resource's own default stays.
          material->ior = 1.5f;
          json::GetF32(ext->value, "ior", material->ior);
        }
      }
    }
  }
  materialCache_[index] = material;
  return material;
}

void glTF2_Loader::LoadPbrMetallicRoughness(const rapidjson::Value& object, MaterialResource& material) {
  if (!object.IsObject()) return;
  json::GetFloats(object, "baseColorFactor", 4, material.baseColorFactor);
  if (const rapidjson::Value* ref = json::ObjectMember(object, "baseColorTexture")) {
    // The last argument marks colour data: glTF stores base colour in sRGB, but metallic and
    // roughness values as linear numbers that must not be decoded.
    SetBitmapFromTextureRef(*ref, material.images[MaterialResource::kBaseColor], true);
  }
  json::GetF32(object, "metallicFactor", material.metallicFactor);
  json::GetF32(object, "roughnessFactor", material.roughnessFactor);
  if (const rapidjson::Value* ref = json::ObjectMember(object, "metallicRoughnessTexture")) {
    SetBitmapFromTextureRef(*ref, material.images[MaterialResource::kMetallicRoughness], false);
  }
}

void glTF2_Loader::LoadClearcoat(const rapidjson::Value& object, MaterialResource& material) {
  if (!object.IsObject()) return;
  json::GetF32(object, "clearcoatFactor", material.clearcoatFactor);
  json::GetF32(object, "clearcoatRoughnessFactor", material.clearcoatRoughnessFactor);
  if (const rapidjson::Value* ref = json::ObjectMember(object, "clearcoatTexture")) {
    SetBitmapFromTextureRef(*ref, material.images[MaterialResource::kClearcoat], false);
  }
  if (const rapidjson::Value* ref = json::ObjectMember(object, "clearcoatRoughnessTexture")) {
    SetBitmapFromTextureRef(*ref, material.images[MaterialResource::kClearcoatRoughness], false);
  }
}

void glTF2_Loader::LoadSheen(const rapidjson::Value& object, MaterialResource& material) {
  if (!object.IsObject()) return;
  json::GetFloats(object, "sheenColorFactor", 3, material.sheenColorFactor);
  json::GetF32(object, "sheenRoughnessFactor", material.sheenRoughnessFactor);
  if (const rapidjson::Value* ref = json::ObjectMember(object, "sheenColorTexture")) {
    // Sheen colour is sRGB like base colour, while the roughness texture below holds plain values.
    SetBitmapFromTextureRef(*ref, material.images[MaterialResource::kSheenColor], true);
  }
  if (const rapidjson::Value* ref = json::ObjectMember(object, "sheenRoughnessTexture")) {
    SetBitmapFromTextureRef(*ref, material.images[MaterialResource::kSheenRoughness], false);
  }
}

std::shared_ptr<LoaderTexture> glTF2_Loader::LoadTexture(uint32_t index) {
  auto cached = textureCache_.find(index);
  if (cached != textureCache_.end()) return cached->second;
  const rapidjson::Value* object = Section("textures", index);
  if (!object || !object->IsObject()) return nullptr;
  auto texture = std::make_shared<LoaderTexture>();
  // A texture without a "source" index is refused and not cached.
  if (!json::GetU32(*object, "source", texture->source)) return nullptr;
  textureCache_[index] = texture;
  return texture;
}

// Null means that the image was refused, and a later reference tries again. An image whose bytes
// merely fail to decode is cached with a null bitmap, so it is not decoded twice.
std::shared_ptr<LoaderImage> glTF2_Loader::LoadImage(uint32_t index) {
  auto cached = imageCache_.find(index);
  if (cached != imageCache_.end()) return cached->second;
  const rapidjson::Value* object = Section("images", index);
  if (!object || !object->IsObject()) return nullptr;

  auto image = std::make_shared<LoaderImage>();
  uint32_t kind = IMAGE_TYPE_UNKNOWN;
  // Without a "mimeType" the kind stays unknown and is passed on to the decoder as such; a type
  // other than JPEG or PNG refuses the image.
  if (json::Member(*object, "mimeType")) {
    if (!json::GetString(*object, "mimeType", image->mimeType)) return nullptr;
    if (image->mimeType == "image/jpeg") {
      kind = IMAGE_TYPE_JPEG;
    } else if (image->mimeType == "image/png") {
      kind = IMAGE_TYPE_PNG;
    } else {
      return nullptr;
    }
  }

  if (json::GetU32(*object, "bufferView", image->bufferView)) {
    // Images on the same view with the same type share one bitmap.
    for (const auto& [other, record] : imageCache_) {
      // The type must match too, since it decides how the same bytes are decoded. The new index
      // gets its own record, but the shared pixels are charged only once.
      if (record && record->bufferView == image->bufferView && record->mimeType == image->mimeType) {
        if (deferImages_) {
          ImageStep step;
          step.kind = ImageStep::kShare;
          step.image = image;
          step.from = record;
          imageSteps_.push_back(std::move(step));
        } else {
          image->bitmap = record->bitmap;
          image->colourBitmap = record->colourBitmap;
        }
        imageCache_[index] = image;
        return image;
      }
    }
    if (std::shared_ptr<LoaderBufferView> view = LoadBufferView(image->bufferView)) {
      DecodeImageOf(image, view->data, view->byteLength, kind, nullptr);
    }
    imageCache_[index] = image;
    return image;
  }

  if (json::GetString(*object, "uri", image->uri)) {
    if (image->uri.compare(0, 5, "data:") == 0) {
      // Embedded images decode like the bytes of a view.
      const auto [isData, prefix] = DecodeDataUri(image->uri);
      if (isData) {
        // The type inside the URI counts only when "mimeType" is absent.
        if (kind == IMAGE_TYPE_UNKNOWN) {
          if (image->uri.compare(0, 15, "data:image/png;") == 0) kind = IMAGE_TYPE_PNG;
          if (image->uri.compare(0, 16, "data:image/jpeg;") == 0) kind = IMAGE_TYPE_JPEG;
        }
        uint8_t* bytes = nullptr;
        const int64_t count = Base64Decode(image->uri.data() + prefix, image->uri.size() - prefix, &bytes);
        if (count > 0 && bytes) {
          // The decoded bytes are released with std::free, so they need this deleter rather than
          // delete.
          std::shared_ptr<void> owner(bytes, std::free);
          DecodeImageOf(image, bytes, static_cast<uint64_t>(count), kind, std::move(owner));
        } else {
          std::free(bytes);
        }
      }
      imageCache_[index] = image;
      return image;
    }
    std::string filePath;
    if (!ResolveUriPath(path_, image->uri, filePath)) return nullptr;
    auto file = std::make_shared<FileResource>(filePath);
    if (!file->IsLoaded()) {
      // Only the first file error is kept.
      if (fileError_ == 0) fileError_ = kErrGltfImageFile;
      return nullptr;
    }
    // The file is its own bytes' owner, which keeps them valid until a deferred decode has read
    // them.
    DecodeImageOf(image, file->data, file->size, kind, file);
    imageCache_[index] = image;
    return image;
  }

  // Neither a view nor a URI: the image is cached without a bitmap, and textures that use it
  // resolve to null.
  imageCache_[index] = image;
  return image;
}

}  // namespace brx
