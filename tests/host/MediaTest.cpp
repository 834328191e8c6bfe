// Video formats, images and device property descriptors.
#include "VCore.h"
#include "VDevices.h"
#include "VMedia.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises video formats, images and property descriptors through the handle-based C API: objects
// are created, read back through out parameters and released with VObjectUnref. The image tests
// centre on who owns the pixels: copied images must survive changes to the caller's buffer, while
// adopted ones report their release through recordRelease into a Releases record. The descriptor
// test sends a read through recordingGetter, which leaves its arguments in the global gCall for
// the test to inspect. Expected results are mostly literal numbers, so a changed constant or
// layout fails here too.
VHandle format(uint32_t subtype, int32_t width, int32_t height) {
    VHandle f = nullptr;
    EXPECT_EQ(VVideoFormatCreate(&f), 0);
    EXPECT_EQ(VMediaFormatSetMediaSubtype(f, subtype), 0);
    EXPECT_EQ(VVideoFormatSetWidth(f, width), 0);
    EXPECT_EQ(VVideoFormatSetHeight(f, height), 0);
    return f;
}

TEST(HostMedia, FormatCompatibility) {
    static_assert(V_FOURCC('M', 'J', 'P', 'G') == V_MEDIA_SUBTYPE_MJPG);
    // Read from the low byte up, 0x47504A4D is the ASCII text MJPG, the same order V_FOURCC uses
    // for its four characters.
    VHandle current = format(0x47504A4D, 1280, 960);
    struct Case {
        uint32_t subtype;
        int32_t width;
        int32_t height;
        VBool compatible;
    };
    // A zero dimension in the offered format matches whatever the current one has, and each
    // dimension is judged alone: 1280x0 fits 1280x960, but 1280x961 fails by a single row. The
    // last case has the right size and differs only in its subtype.
    const Case cases[] = {
        {0x47504A4D, 1280, 960, 1}, {0x47504A4D, 0, 0, 1},
        {0x47504A4D, 640, 480, 0},  {0x47504A4D, 1280, 0, 1},
        {0x47504A4D, 1280, 961, 0}, {V_FOURCC('Y', 'U', 'Y', '2'), 1280, 960, 0},
    };
    for (const Case& c : cases) {
        VHandle offered = format(c.subtype, c.width, c.height);
        // 7 is neither answer, so a call that succeeds without writing its result fails the
        // comparison for both expected values.
        VBool compatible = 7;
        ASSERT_EQ(VMediaFormatIsCompatibleWith(offered, current, &compatible), 0);
        EXPECT_EQ(compatible, c.compatible) << c.width << "x" << c.height;
        VObjectUnref(offered);
    }
    VBool compatible = 0;
    // A string is a live object of the wrong type, so the refusal has to come from a type check
    // and not from a null check.
    VHandle notAFormat = nullptr;
    VStringCreateFromStrOrCharsW(L"MJPG", -1, &notAFormat);
    EXPECT_EQ(VMediaFormatIsCompatibleWith(notAFormat, current, &compatible), V_E_INVALID_ARG);
    VObjectUnref(notAFormat);

    // A clone is independent of its original.
    VHandle clone = nullptr;
    ASSERT_EQ(VObjectClone(current, &clone), 0);
    // If the clone shared state with the original, this write would make it read 1 below instead
    // of 1280.
    VVideoFormatSetWidth(current, 1);
    int32_t width = 0;
    VVideoFormatGetWidth(clone, &width);
    EXPECT_EQ(width, 1280);
    VObjectUnref(clone);
    VObjectUnref(current);
}

TEST(HostMedia, ImageCopiesItsPixels) {
    const int32_t width = 640, height = 480;
    // Rows are packed: 3 * 640 = 1920 bytes each, and 480 of them make the 921600 bytes expected
    // below.
    const size_t stride = 3 * width;
    std::vector<unsigned char> pixels(stride * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // 1920 is not a multiple of 251, so neighbouring rows start with different values (0, then
        // 163) and a shifted or repeated row shows up in the comparison.
        pixels[i] = static_cast<unsigned char>(i % 251);
    }
    VHandle image = nullptr;
    ASSERT_EQ(VImageCreateFromDataEx(V_PIXEL_FORMAT_RGB24, width, height, 0,
                                     static_cast<int64_t>(stride), pixels.data(), pixels.size(), 0,
                                     &image),
              0);
    // Kept from before the wipe, because the image must still hold these bytes once the source
    // buffer is all zero.
    const std::vector<unsigned char> original = pixels;
    std::memset(pixels.data(), 0, pixels.size()); // the caller frees its buffer at once

    int32_t w = 0, h = 0;
    int64_t s = 0;
    uint32_t pf = 0;
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(VImageGetWidth(image, &w), 0);
    ASSERT_EQ(VImageGetHeight(image, &h), 0);
    ASSERT_EQ(VImageGetStride(image, &s), 0);
    ASSERT_EQ(VImageGetPixelFormat(image, &pf), 0);
    ASSERT_EQ(VImageGetData(image, &data, &size), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(s, 1920);
    // The image was created with the named constant and is read back as a number, which pins the
    // constant's value.
    EXPECT_EQ(pf, 0x303003u);
    // Must hold before the memcmp, which would otherwise read beyond the end of original if the
    // image reported a larger size.
    ASSERT_EQ(size, 921600u);
    EXPECT_EQ(std::memcmp(data, original.data(), size), 0);
    VObjectUnref(image);
}

// Records the releases of adopted pixels.
struct Releases {
    // Counted rather than flagged, so that a second release of the same pixels is noticed.
    int calls = 0;
    void* pixels = nullptr;
    size_t size = 0;
};

// The context is the Releases object given at creation, which therefore has to outlive the image.
// Nothing is freed here: the bytes belong to the test's vector, and the callback only notes that
// they came back.
void recordRelease(void* context, void* pixels, size_t size) {
    auto* releases = static_cast<Releases*>(context);
    ++releases->calls;
    releases->pixels = pixels;
    releases->size = size;
}

// An adopting image shows the caller's bytes themselves and gives them back
// exactly once: when its last reference goes, or at once when it is refused.
TEST(HostMedia, AdoptingImageGivesItsPixelsBackOnce) {
    // 3 bytes per pixel, 4 pixels per row and 2 rows: 24 bytes with a stride of 12.
    std::vector<unsigned char> pixels(3 * 4 * 2);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>(i);
    }
    Releases releases;
    VHandle image = nullptr;
    ASSERT_EQ(VImageCreateAdoptingData(V_PIXEL_FORMAT_RGB24, 4, 2, 12, pixels.data(), pixels.size(),
                                       recordRelease, &releases, &image),
              0);
    const void* data = nullptr;
    size_t size = 0;
    int64_t stride = 0;
    ASSERT_EQ(VImageGetData(image, &data, &size), 0);
    ASSERT_EQ(VImageGetStride(image, &stride), 0);
    EXPECT_EQ(data, pixels.data()) << "adopted, not copied";
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(stride, 12);
    VHandle second = nullptr;
    // With two references held, dropping the first must leave the pixels adopted; only the second
    // drop may trigger the callback.
    ASSERT_EQ(VObjectGet(image, &second), 0);
    VObjectUnref(image);
    EXPECT_EQ(releases.calls, 0) << "a reference is still held";
    VObjectUnref(second);
    EXPECT_EQ(releases.calls, 1);
    EXPECT_EQ(releases.pixels, pixels.data());
    EXPECT_EQ(releases.size, 24u);

    struct Refusal {
        const char* what;
        uint32_t format;
        int32_t width;
        int64_t stride;
        size_t size;
        VResult result;
    };
    // The height is 2 throughout. The padded case claims 2 * 16 = 32 bytes, enough for its stride,
    // so the stride itself is what gets refused: adopted rows must be exactly 4 * 3 = 12 bytes.
    // The short case has 23 of the 24 bytes needed.
    const Refusal refusals[] = {
        {"padded rows", V_PIXEL_FORMAT_RGB24, 4, 16, 32, V_E_INVALID_ARG},
        {"one byte short", V_PIXEL_FORMAT_RGB24, 4, 12, 23, V_E_BUFFER_TOO_SMALL},
        {"unknown format", 0x1234, 4, 12, 24, V_E_UNSUPPORTED},
        {"no width", V_PIXEL_FORMAT_RGB24, 0, 0, 24, V_E_INVALID_ARG},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // A fresh record for each case, so the count of 1 can only come from the call under test.
        Releases refused;
        VHandle none = nullptr;
        EXPECT_EQ(VImageCreateAdoptingData(r.format, r.width, 2, r.stride, pixels.data(), r.size,
                                           recordRelease, &refused, &none),
                  r.result);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(refused.calls, 1) << "given back before the call returns";
    }
    // Without a place to store the handle the call fails, yet the pixels were already handed over
    // and must still be returned once.
    Releases refused;
    EXPECT_EQ(VImageCreateAdoptingData(V_PIXEL_FORMAT_RGB24, 4, 2, 12, pixels.data(), pixels.size(),
                                       recordRelease, &refused, nullptr),
              V_E_NULL_POINTER);
    EXPECT_EQ(refused.calls, 1);
}

TEST(HostMedia, PaddedRowsAndBufferBounds) {
    // Two rows of 2 pixels in rows of 8 bytes; the last row has no padding.
    const unsigned char padded[] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12};
    VHandle image = nullptr;
    // The bytes needed are stride * (height - 1) plus one packed row: 8 * 1 + 6 = 14, exactly the
    // array's size. Unlike adoption, copying accepts padding.
    ASSERT_EQ(
        VImageCreateFromDataEx(V_PIXEL_FORMAT_RGB24, 2, 2, 0, 8, padded, sizeof padded, 0, &image),
        0);
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(VImageGetData(image, &data, &size), 0);
    // The two 0xEE padding bytes are gone: the copy is stored with packed rows of 6 bytes,
    // whatever stride the source had.
    const unsigned char packed[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(size, sizeof packed);
    EXPECT_EQ(std::memcmp(data, packed, size), 0);
    VObjectUnref(image);

    // Refused before anything is read: a buffer one byte short, a stride
    // below one row, a negative stride, an unknown pixel format, no size.
    VHandle none = nullptr;
    // 13 bytes, one less than the 14 that two rows at this stride take up.
    EXPECT_EQ(VImageCreateFromDataEx(V_PIXEL_FORMAT_RGB24, 2, 2, 0, 8, padded, sizeof padded - 1, 0,
                                     &none),
              V_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(
        VImageCreateFromDataEx(V_PIXEL_FORMAT_RGB24, 2, 2, 0, 5, padded, sizeof padded, 0, &none),
        V_E_INVALID_ARG);
    // The magnitude equals a packed row, so only the sign can be the reason for the refusal.
    EXPECT_EQ(
        VImageCreateFromDataEx(V_PIXEL_FORMAT_RGB24, 2, 2, 0, -6, padded, sizeof padded, 0, &none),
        V_E_INVALID_ARG);
    EXPECT_EQ(VImageCreateFromDataEx(0x1234, 2, 2, 0, 6, padded, sizeof padded, 0, &none),
              V_E_UNSUPPORTED);
    EXPECT_EQ(
        VImageCreateFromDataEx(V_PIXEL_FORMAT_RGB24, 0, 2, 0, 6, padded, sizeof padded, 0, &none),
        V_E_INVALID_ARG);
    // Checked once for all five calls: a refused creation leaves the output handle as it was.
    EXPECT_EQ(none, nullptr);
}

TEST(HostMedia, PropertiesTravelWithTheImage) {
    const unsigned char rgb[] = {1, 2, 3};
    VHandle image = nullptr;
    ASSERT_EQ(VImageCreateFromDataEx(V_PIXEL_FORMAT_RGB24, 1, 1, 0, 3, rgb, 3, 0, &image), 0);
    {
        // The writer's handles all go at the end of this scope, so the property can be found later
        // only if the image's own bag kept it.
        VHandle info = nullptr, properties = nullptr, value = nullptr;
        ASSERT_EQ(VImageGetInfo(image, &info), 0);
        ASSERT_EQ(VExpandableObjectGetProperties(info, &properties), 0);
        ASSERT_EQ(VValueCreateFromStringA("CTX=1\n", 0, &value), 0);
        ASSERT_EQ(VPropertyBagAddW(properties, L"Halden.CTX", value), 0);
        VObjectUnref(value);
        VObjectUnref(properties);
        VObjectUnref(info);
    }
    VHandle info = nullptr, properties = nullptr, value = nullptr, s = nullptr;
    ASSERT_EQ(VImageGetInfo(image, &info), 0);
    VObjectUnref(image); // the reader's info keeps the bag alive
    ASSERT_EQ(VExpandableObjectGetProperties(info, &properties), 0);
    ASSERT_EQ(VPropertyBagGetW(properties, L"Halden.CTX", &value), 0);
    ASSERT_EQ(VValueToString(value, 0, 0, &s), 0);
    const char* bytes = nullptr;
    size_t length = 0;
    VStringGetBufferA(s, &length, &bytes);
    // The buffer pointer comes from s, so the bytes are copied out by length before s is released.
    EXPECT_EQ(std::string(bytes, length), "CTX=1\n");
    VObjectUnref(s);
    VObjectUnref(value);
    VObjectUnref(properties);
    VObjectUnref(info);
}

struct GetterCall {
    VHandle descriptor = nullptr;
    VDeviceHandle device = nullptr;
    void* value = nullptr;
    size_t size = 0;
};
// Global because the getter is a plain function created with a null context, leaving it no other
// route to the test.
GetterCall gCall;

// Treats the descriptor's data as an index into fields and copies that entry out as the property's
// type. The index must be 0 to 4. Each step runs only if the one before it succeeded, and the
// first failing result is returned after both handles are released.
VResult recordingGetter(VHandle hDescriptor, VDeviceHandle hDevice, void* pValue,
                        size_t valueSize) {
    // Recorded before anything can fail, so the arguments are known even when the read does not
    // succeed.
    gCall = {hDescriptor, hDevice, pValue, valueSize};
    VHandle data = nullptr, type = nullptr;
    VResult r = VCustomPropertyDescriptorGetData(hDescriptor, &data);
    uint64_t field = 0;
    if (r >= 0) {
        r = VValueToSizeType(data, 0, 0, &field);
    }
    if (r >= 0) {
        r = VPropertyDescriptorGetPropertyType(hDescriptor, &type);
    }
    const int32_t fields[] = {0, 0, 0, 0, 80};
    if (r >= 0) {
        r = VTypeCopyValue(type, &fields[field], valueSize, pValue, valueSize);
    }
    VObjectUnref(type);
    VObjectUnref(data);
    return r;
}

TEST(HostDevices, TheHostReadsAPropertyThroughItsGetter) {
    VStringWrapperStorage storage;
    VHandle name = nullptr, type = nullptr, data = nullptr, getter = nullptr, d = nullptr;
    ASSERT_EQ(VStringCreateWrapperW(L"Port", -1, &storage, &name), 0);
    ASSERT_EQ(VInt32TypeOf(&type), 0);
    // This is the index the getter reads back from the descriptor; it selects fields[4], which
    // holds 80.
    ASSERT_EQ(VValueCreateFromSizeType(4, 0, &data), 0);
    ASSERT_EQ(VCallbackCreateRaw(reinterpret_cast<VRawFunction>(recordingGetter), nullptr, &getter),
              0);
    ASSERT_EQ(VDevicePropertyDescriptorCreate(name, type, 0x2004000, 0, 0, 0, 0, 0, 0, getter, data,
                                              0, 0, &d),
              0);
    // The test lets go of everything it passed in before using the descriptor, so the read below
    // works only if the descriptor holds what it needs.
    VCallbackSet(nullptr, &getter);
    VObjectUnref(data);
    VObjectUnref(type);
    VObjectUnref(name);

    VBool is = 0;
    VObjectIsOfType(d, VCustomPropertyDescriptorTypeOf, &is);
    EXPECT_EQ(is, 1); // a device property descriptor is a custom property descriptor
    uint32_t attributes = 0;
    VPropertyDescriptorGetAttributes(d, &attributes);
    EXPECT_EQ(attributes, 0x2004000u);

    // Only the address matters: it stands for a device and must reach the getter unchanged.
    int device = 0;
    int64_t buffer = -1; // the host offers 8 bytes for a 4-byte value
    ASSERT_EQ(VDevicePropertyDescriptorGetValue(d, &device, &buffer, sizeof buffer), 0);
    EXPECT_EQ(gCall.descriptor, d);
    EXPECT_EQ(gCall.device, &device);
    EXPECT_EQ(gCall.value, &buffer);
    EXPECT_EQ(gCall.size, 8u);
    int32_t port = 0;
    // The 4-byte value sits at the start of the 8-byte buffer; the remaining bytes are not looked
    // at, since nothing is promised about them.
    std::memcpy(&port, &buffer, 4);
    EXPECT_EQ(port, 80);
    VObjectUnref(d);
}

TEST(HostDevices, LibraryModulesAreInitialised) {
    // The check is made twice for each library, through the module object and through its accessor
    // function, and both must agree.
    for (VModuleOfFunction moduleOf : {VCoreModuleOf, VMediaModuleOf, VDevicesModuleOf}) {
        VHandle m = nullptr;
        ASSERT_EQ(moduleOf(&m), 0);
        VBool ready = 0;
        ASSERT_EQ(VModuleIsInitialized(m, &ready), 0);
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(VModuleCheckInitP(moduleOf, 0), 0);
        VObjectUnref(m);
    }
}

} // namespace
