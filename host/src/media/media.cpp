// Video formats and images.
#include "VMedia.h"
#include "core/module.hpp"

#include <cstring>
#include <new>
#include <vector>

using namespace vhost;

namespace {

// Implements video formats and images as reference-counted objects behind a C interface that
// reports failure through VResult codes. Each entry point that works on an existing object turns
// its handle into the concrete object through asFormat or asImage, which also choose the error for
// a null or mismatched handle. Both image constructors share packedRowBytes for validation and
// newImageObject for construction, and differ in whether they copy the caller's pixels or keep
// them. Once made, an image has tightly packed rows whichever way it was built, and no function
// here changes its geometry.
const TypeInfo kMediaFormatType{"MediaFormat", &kObjectType, ValueKind::None, 0};
const TypeInfo kVideoFormatType{"VideoFormat", &kMediaFormatType, ValueKind::None, 0};
const TypeInfo kImageType{"Image", &kObjectType, ValueKind::None, 0};

class VideoFormatObject final : public VObject {
public:
    VideoFormatObject() : VObject(kVideoFormatType) {}
    // Copies the three values into a new, independent object. *out stays unwritten when the
    // allocation fails.
    VResult clone(VHandle* out) const override {
        auto* copy = newObject<VideoFormatObject>();
        if (copy == nullptr) {
            return outOfMemory();
        }
        copy->subtype = subtype;
        copy->width = width;
        copy->height = height;
        *out = copy;
        return 0;
    }
    uint32_t subtype = 0;
    // Zero is the initial value; in VMediaFormatIsCompatibleWith a zero width or height of the
    // offered format matches every size.
    int32_t width = 0;
    int32_t height = 0;
};

// Pixels in rows of width * bytesPerPixel bytes, top row first; the info
// object (an expandable object) is made with the image and lives as long.
class ImageObject final : public VObject {
public:
    ImageObject() : VObject(kImageType) {}
    ~ImageObject() override {
        // release is set only once VImageCreateAdoptingData has passed all its checks, so an image
        // that copied its pixels, or one dropped half built, calls nothing here.
        if (release != nullptr) {
            release(releaseContext, adopted, adoptedSize);
        }
    }
    uint32_t pixelFormat = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Bytes from one row to the next, equal to the packed row size for copied and adopted pixels
    // alike.
    size_t stride = 0;
    std::vector<unsigned char> pixels; // the image's own copy, unless it adopted
    // Pixels adopted from the creator, given back through release.
    void* adopted = nullptr;
    // The bytes the rows occupy, which can be less than the size the creator passed.
    size_t adoptedSize = 0;
    VImageReleaseFn release = nullptr;
    void* releaseContext = nullptr;
    Ref info;

    // A non-null adopted pointer decides which storage is in use; dataSize() makes the same
    // choice, so pointer and size belong together.
    const unsigned char* data() const {
        return adopted != nullptr ? static_cast<const unsigned char*>(adopted) : pixels.data();
    }
    size_t dataSize() const { return adopted != nullptr ? adoptedSize : pixels.size(); }
};

// Returns null on failure and puts the reason in *r, separating a null handle from one of another
// type; `name` is the parameter the error mentions. On success *r is left alone, so callers start
// it at 0.
VideoFormatObject* asFormat(VHandle h, const char* name, VResult* r) {
    auto* f = as<VideoFormatObject>(h, kVideoFormatType);
    if (f == nullptr) {
        *r = h == nullptr ? nullArg(name) : wrongKind(name, kVideoFormatType);
    }
    return f;
}

ImageObject* asImage(VHandle h, VResult* r) {
    auto* i = as<ImageObject>(h, kImageType);
    if (i == nullptr) {
        *r = h == nullptr ? nullArg("hImage") : wrongKind("hImage", kImageType);
    }
    return i;
}

// Reads one number of an image into *out; `outName` names `out` in the
// error when it is NULL.
template <class Field, class Out>
VResult getImageField(VHandle hImage, Field ImageObject::*field, Out* out, const char* outName) {
    VResult r = 0;
    ImageObject* image = asImage(hImage, &r);
    if (image == nullptr) {
        return r;
    }
    if (out == nullptr) {
        return nullArg(outName);
    }
    *out = static_cast<Out>(image->*field);
    return 0;
}

// Zero marks a pixel format that is not supported; packedRowBytes relies on that to reject it. A
// further format needs its size added here.
size_t bytesPerPixel(uint32_t pixelFormat) {
    return pixelFormat == V_PIXEL_FORMAT_RGB24 ? 3 : 0;
}

} // namespace

extern "C" {

V_API VResult VMediaModuleOf(VHandle* phModule) {
    return hostLibraryModule("VMedia", phModule);
}

V_API VResult VMediaFormatTypeOf(VHandle* phType) {
    return typeOf(kMediaFormatType, phType);
}
V_API VResult VVideoFormatTypeOf(VHandle* phType) {
    return typeOf(kVideoFormatType, phType);
}
V_API VResult VImageTypeOf(VHandle* phType) {
    return typeOf(kImageType, phType);
}

V_API VResult VVideoFormatCreate(VHandle* phFormat) {
    if (phFormat == nullptr) {
        return nullArg("phFormat");
    }
    // On allocation failure the caller's handle is set to null as well as the error being
    // returned.
    auto* f = newObject<VideoFormatObject>();
    *phFormat = f;
    return f == nullptr ? outOfMemory() : 0;
}

V_API VResult VMediaFormatSetMediaSubtype(VHandle hFormat, uint32_t subtype) {
    VResult r = 0;
    VideoFormatObject* f = asFormat(hFormat, "hFormat", &r);
    if (f == nullptr) {
        return r;
    }
    // Stored without a check; the value matters only when two formats are compared.
    f->subtype = subtype;
    return 0;
}

V_API VResult VMediaFormatGetMediaSubtype(VHandle hFormat, uint32_t* pSubtype) {
    VResult r = 0;
    VideoFormatObject* f = asFormat(hFormat, "hFormat", &r);
    if (f == nullptr) {
        return r;
    }
    if (pSubtype == nullptr) {
        return nullArg("pSubtype");
    }
    *pSubtype = f->subtype;
    return 0;
}

V_API VResult VVideoFormatSetWidth(VHandle hFormat, int32_t width) {
    VResult r = 0;
    VideoFormatObject* f = asFormat(hFormat, "hFormat", &r);
    if (f == nullptr) {
        return r;
    }
    // Zero is accepted, because an offered format uses it to leave the width open.
    if (width < 0) {
        return setError(V_E_INVALID_ARG, "width is negative", "width");
    }
    f->width = width;
    return 0;
}

V_API VResult VVideoFormatSetHeight(VHandle hFormat, int32_t height) {
    VResult r = 0;
    VideoFormatObject* f = asFormat(hFormat, "hFormat", &r);
    if (f == nullptr) {
        return r;
    }
    if (height < 0) {
        return setError(V_E_INVALID_ARG, "height is negative", "height");
    }
    f->height = height;
    return 0;
}

V_API VResult VVideoFormatGetWidth(VHandle hFormat, int32_t* pWidth) {
    VResult r = 0;
    VideoFormatObject* f = asFormat(hFormat, "hFormat", &r);
    if (f == nullptr) {
        return r;
    }
    if (pWidth == nullptr) {
        return nullArg("pWidth");
    }
    *pWidth = f->width;
    return 0;
}

V_API VResult VVideoFormatGetHeight(VHandle hFormat, int32_t* pHeight) {
    VResult r = 0;
    VideoFormatObject* f = asFormat(hFormat, "hFormat", &r);
    if (f == nullptr) {
        return r;
    }
    if (pHeight == nullptr) {
        return nullArg("pHeight");
    }
    *pHeight = f->height;
    return 0;
}

// The test is not symmetric: zero is a wildcard only on the offered side. An offer of 0 x 480 fits
// a current 640 x 480, but an offer of 640 x 480 does not fit a current 0 x 480. Subtypes must be
// equal, with no wildcard. The result is cleared before the handles are checked, so a failed call
// leaves it at 0.
V_API VResult VMediaFormatIsCompatibleWith(VHandle hOffered, VHandle hCurrent, VBool* pCompatible) {
    if (pCompatible == nullptr) {
        return nullArg("pCompatible");
    }
    *pCompatible = 0;
    VResult r = 0;
    VideoFormatObject* offered = asFormat(hOffered, "hOffered", &r);
    if (offered == nullptr) {
        return r;
    }
    VideoFormatObject* current = asFormat(hCurrent, "hCurrent", &r);
    if (current == nullptr) {
        return r;
    }
    const bool width = offered->width == 0 || offered->width == current->width;
    const bool height = offered->height == 0 || offered->height == current->height;
    *pCompatible = (offered->subtype == current->subtype && width && height) ? 1 : 0;
    return 0;
}

namespace {

// The bytes of one packed row of a picture in `pixelFormat`, after the checks
// both image constructors make of the format and the size.
VResult packedRowBytes(uint32_t pixelFormat, int32_t width, int32_t height, size_t* pRow) {
    const size_t bpp = bytesPerPixel(pixelFormat);
    if (bpp == 0) {
        return setError(V_E_UNSUPPORTED,
                        "Pixel format " + std::to_string(pixelFormat) + " is not supported",
                        "pixelFormat");
    }
    // 65535 bounds each side so that row and picture sizes stay far within
    // size_t: 65535 * 65535 * 3 < 2^34.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        // When both sides are out of range, width is the one named. For a valid RGB24 picture 640
        // wide the row comes to 640 * 3 = 1920 bytes.
        return setError(V_E_INVALID_ARG, "width and height must be between 1 and 65535",
                        width <= 0 || width > 65535 ? "width" : "height");
    }
    *pRow = static_cast<size_t>(width) * bpp;
    return 0;
}

// A new image with its info object and geometry; its pixels are the
// caller's to fill in. `owner` holds the image's reference.
VResult newImageObject(uint32_t pixelFormat, int32_t width, int32_t height, size_t row, Ref* owner,
                       ImageObject** ppImage) {
    // The new image goes into `owner` at once, so a failure to create the info object frees it on
    // return. *ppImage is a plain pointer for filling in fields and is good only while the
    // reference is held.
    auto* image = newObject<ImageObject>();
    if (image == nullptr) {
        return outOfMemory();
    }
    *owner = Ref::adopt(image);
    VHandle info = nullptr;
    if (const VResult r = createExpandableObject(&info); r < 0) {
        return r;
    }
    image->info = Ref::adopt(info);
    image->pixelFormat = pixelFormat;
    image->width = width;
    image->height = height;
    image->stride = row;
    *ppImage = image;
    return 0;
}

} // namespace

// Copies the picture, so the caller may free or reuse its buffer afterwards. The two unnamed
// parameters are ignored.
V_API VResult VImageCreateFromDataEx(uint32_t pixelFormat, int32_t width, int32_t height, uint32_t,
                                     int64_t stride, const void* pixels, size_t size, uint32_t,
                                     VHandle* phImage) {
    if (phImage == nullptr) {
        return nullArg("phImage");
    }
    *phImage = nullptr;
    size_t row = 0;
    if (const VResult r = packedRowBytes(pixelFormat, width, height, &row); r < 0) {
        return r;
    }
    // The sign is tested first because a negative stride cast to unsigned would become huge and
    // pass the comparison with row.
    if (stride < 0 || static_cast<uint64_t>(stride) < row) {
        return setError(V_E_INVALID_ARG, "stride is smaller than one row of pixels", "stride");
    }
    if (pixels == nullptr) {
        return nullArg("pixels");
    }
    // The last row needs only its pixels, not a whole stride.
    const auto ustride = static_cast<uint64_t>(stride);
    // height is at least 1 here, so height - 1 cannot go negative. For a 2 x 3 RGB24 picture with
    // stride 8, row is 6 and needed is 8 * 2 + 6 = 22, not 24.
    const uint64_t needed = ustride * static_cast<uint64_t>(height - 1) + row;
    if (size < needed) {
        return setError(V_E_BUFFER_TOO_SMALL,
                        "size " + std::to_string(size) + " is smaller than the " +
                            std::to_string(needed) + " bytes the rows need",
                        "size");
    }
    // Holds the image until detach() hands the reference to the caller; each earlier return
    // destroys the image and leaves *phImage null.
    Ref owner;
    ImageObject* image = nullptr;
    if (const VResult r = newImageObject(pixelFormat, width, height, row, &owner, &image); r < 0) {
        return r;
    }
    if (allocationRefused()) {
        return outOfMemory();
    }
    // The exception is turned into an error code here so that it does not escape through the C
    // interface.
    try {
        image->pixels.resize(row * static_cast<size_t>(height));
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
    const auto* source = static_cast<const unsigned char*>(pixels);
    // Source rows advance by the caller's stride and stored rows by row, which drops the padding.
    // In the 2 x 3 example with stride 8, offsets 0, 8 and 16 are copied to 0, 6 and 12, and 18
    // bytes are stored.
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        std::memcpy(image->pixels.data() + y * row, source + y * ustride, row);
    }
    *phImage = owner.detach();
    return 0;
}

// Builds an image over the caller's own buffer without copying. The buffer must stay valid and
// allocated until release is called, which also happens when this function fails.
V_API VResult VImageCreateAdoptingData(uint32_t pixelFormat, int32_t width, int32_t height,
                                       int64_t stride, void* pixels, size_t size,
                                       VImageReleaseFn release, void* context, VHandle* phImage) {
    // Whatever happens, the pixels are given back exactly once: by the image
    // when it goes, or here when there is none.
    struct GiveBackUnlessAdopted {
        VImageReleaseFn release;
        void* context;
        void* pixels;
        size_t size;
        bool adopted = false;
        ~GiveBackUnlessAdopted() {
            // There is nothing to give back without a buffer, and no way to do it without a
            // callback. The guard is built before the first check so that even a null phImage
            // returns the pixels.
            if (!adopted && release != nullptr && pixels != nullptr) {
                release(context, pixels, size);
            }
        }
    } guard{release, context, pixels, size};
    if (phImage == nullptr) {
        return nullArg("phImage");
    }
    *phImage = nullptr;
    if (release == nullptr) {
        return nullArg("release");
    }
    size_t row = 0;
    if (const VResult r = packedRowBytes(pixelFormat, width, height, &row); r < 0) {
        return r;
    }
    // An adopted picture is the image's own rows, so they must be packed.
    if (stride < 0 || static_cast<uint64_t>(stride) != row) {
        return setError(V_E_INVALID_ARG, "stride is not one row of pixels", "stride");
    }
    if (pixels == nullptr) {
        return nullArg("pixels");
    }
    // Rows are packed, so every row counts in full: a 4 x 2 RGB24 picture needs 12 * 2 = 24 bytes.
    const uint64_t needed = static_cast<uint64_t>(row) * static_cast<uint64_t>(height);
    if (size < needed) {
        return setError(V_E_BUFFER_TOO_SMALL,
                        "size " + std::to_string(size) + " is smaller than the " +
                            std::to_string(needed) + " bytes the rows need",
                        "size");
    }
    Ref owner;
    ImageObject* image = nullptr;
    if (const VResult r = newImageObject(pixelFormat, width, height, row, &owner, &image); r < 0) {
        return r;
    }
    image->adopted = pixels;
    // Records only the bytes of the rows, so with 24 needed and a size of 32 the image reports 24,
    // and its destructor passes 24 to release.
    image->adoptedSize = static_cast<size_t>(needed);
    image->release = release;
    image->releaseContext = context;
    // Responsibility moves from the guard to the image here. Nothing between setting
    // image->release and this line may return, or both would release the same buffer.
    guard.adopted = true;
    *phImage = owner.detach();
    return 0;
}

// Copies the reference and detaches the copy, so the caller gets one of its own to release while
// the image keeps its info object. Repeated calls return the same object.
V_API VResult VImageGetInfo(VHandle hImage, VHandle* phInfo) {
    if (phInfo == nullptr) {
        return nullArg("phInfo");
    }
    *phInfo = nullptr;
    VResult r = 0;
    ImageObject* image = asImage(hImage, &r);
    if (image == nullptr) {
        return r;
    }
    *phInfo = Ref(image->info).detach();
    return 0;
}

V_API VResult VImageGetPixelFormat(VHandle hImage, uint32_t* pPixelFormat) {
    return getImageField(hImage, &ImageObject::pixelFormat, pPixelFormat, "pPixelFormat");
}

V_API VResult VImageGetWidth(VHandle hImage, int32_t* pWidth) {
    return getImageField(hImage, &ImageObject::width, pWidth, "pWidth");
}

V_API VResult VImageGetHeight(VHandle hImage, int32_t* pHeight) {
    return getImageField(hImage, &ImageObject::height, pHeight, "pHeight");
}

// Gives the stride of the stored rows, not the one passed at creation: the 2-pixel-wide RGB24
// picture copied from stride 8 reports 6.
V_API VResult VImageGetStride(VHandle hImage, int64_t* pStride) {
    return getImageField(hImage, &ImageObject::stride, pStride, "pStride");
}

// Hands out a pointer into the image's own storage, not a copy, so the caller must hold the image
// while reading and must not free the pointer. pSize is optional and may be null.
V_API VResult VImageGetData(VHandle hImage, const void** pPixels, size_t* pSize) {
    VResult r = 0;
    ImageObject* image = asImage(hImage, &r);
    if (image == nullptr) {
        return r;
    }
    if (pPixels == nullptr) {
        return nullArg("pPixels");
    }
    *pPixels = image->data();
    if (pSize != nullptr) {
        *pSize = image->dataSize();
    }
    return 0;
}

} // extern "C"
