/*
 * VMedia: media formats and images of the host SDK (libVMedia.so).
 * Conventions as in VCore.h.
 */
#pragma once

#include "VCore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Four-character codes are stored with the first character in the low byte:
 * 'M','J','P','G' is 0x47504A4D. */
#define V_FOURCC(a, b, c, d)                                                                       \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |     \
     ((uint32_t)(uint8_t)(d) << 24))
#define V_MEDIA_SUBTYPE_MJPG 0x47504A4Du

/* Pixel formats. 0x303003: packed 24-bit RGB, three bytes per pixel in the
 * order R, G, B, top row first. The low byte is the number of bytes per
 * pixel; the other bits name the layout. */
#define V_PIXEL_FORMAT_RGB24 0x303003u

/* ---------------------------------------------------------- media formats */

V_API VResult VMediaFormatTypeOf(VHandle* phType);
V_API VResult VVideoFormatTypeOf(VHandle* phType);
/* A video format: subtype 0, width 0, height 0. */
V_API VResult VVideoFormatCreate(VHandle* phFormat);
V_API VResult VMediaFormatSetMediaSubtype(VHandle hFormat, uint32_t subtype);
V_API VResult VMediaFormatGetMediaSubtype(VHandle hFormat, uint32_t* pSubtype);
V_API VResult VVideoFormatSetWidth(VHandle hFormat, int32_t width);
V_API VResult VVideoFormatSetHeight(VHandle hFormat, int32_t height);
V_API VResult VVideoFormatGetWidth(VHandle hFormat, int32_t* pWidth);
V_API VResult VVideoFormatGetHeight(VHandle hFormat, int32_t* pHeight);
/* *pCompatible non-zero when hOffered matches hCurrent: the same kind and
 * subtype, and each of width and height equal or 0 in hOffered ("any"). */
V_API VResult VMediaFormatIsCompatibleWith(VHandle hOffered, VHandle hCurrent, VBool* pCompatible);

/* ----------------------------------------------------------------- images */

V_API VResult VImageTypeOf(VHandle* phType);
/* An image that copies its pixels: rows of stride bytes, the first row at
 * pixels, height rows. stride must be at least width times the bytes per
 * pixel, and size at least stride × (height − 1) + one row's pixels; bytes
 * beyond are not read. width and height must be positive. flags and
 * reserved: pass 0 (ignored). The image keeps rows of exactly width × bytes per
 * pixel (its own stride). */
V_API VResult VImageCreateFromDataEx(uint32_t pixelFormat, int32_t width, int32_t height,
                                     uint32_t flags, int64_t stride, const void* pixels,
                                     size_t size, uint32_t reserved, VHandle* phImage);
/* Gives adopted pixels back: called once with the context and the pixels and
 * size given to VImageCreateAdoptingData. */
typedef void (*VImageReleaseFn)(void* context, void* pixels, size_t size);
/* An image that adopts its pixels instead of copying them: the rows must be
 * packed (stride = width × bytes per pixel), otherwise as
 * VImageCreateFromDataEx. From the call on the pixels belong to the image:
 * release(context, pixels, size) is called exactly once, when the image's
 * last reference goes, or before this call returns when it fails. The
 * pixels must not be written while the image lives, and release's code must
 * stay loaded until then. */
V_API VResult VImageCreateAdoptingData(uint32_t pixelFormat, int32_t width, int32_t height,
                                       int64_t stride, void* pixels, size_t size,
                                       VImageReleaseFn release, void* context, VHandle* phImage);
/* The image's info: an expandable object whose property bag travels with the
 * image (new reference to the image's own object). */
V_API VResult VImageGetInfo(VHandle hImage, VHandle* phInfo);
V_API VResult VImageGetPixelFormat(VHandle hImage, uint32_t* pPixelFormat);
V_API VResult VImageGetWidth(VHandle hImage, int32_t* pWidth);
V_API VResult VImageGetHeight(VHandle hImage, int32_t* pHeight);
V_API VResult VImageGetStride(VHandle hImage, int64_t* pStride);
/* The image's pixels, valid for as long as the caller holds hImage. */
V_API VResult VImageGetData(VHandle hImage, const void** pPixels, size_t* pSize);

V_API VResult VMediaModuleOf(VHandle* phModule);

#ifdef __cplusplus
}
#endif
