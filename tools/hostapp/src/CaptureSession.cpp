/*
 * Runs one capture through the plug-in's function table and turns each delivered image into
 * checked RGB rows, text and counters. The constructor starts the capture and reads its format,
 * next is called for picture after picture until it returns false or a read fails, and stop or the
 * destructor ends what is still running. m_capturing carries the state between these calls;
 * interrupt neither reads nor writes it and reaches the plug-in with the device and the context
 * alone, so it can run beside a waiting next.
 */
#include "hostapp/CaptureSession.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <VCore.h>
#include <VMedia.h>

#include "HostObjects.h"

namespace hostapp {

namespace {

using detail::Ref;
using detail::text;

// Told when capturing begins and when it ends; the session learns both from
// the results of its own calls.
VResult onCapture(VDeviceHandle, VDeviceContext) {
    return 0;
}

// A counter property of an image: a decimal number (the plug-in writes it
// as text). Absent, empty, signed, not a number or beyond 64 bits: none.
std::optional<std::uint64_t> counterProperty(VHandle properties, const wchar_t* name) {
    Ref value;
    Ref string;
    if (properties == nullptr || VPropertyBagGetW(properties, name, value.out()) < 0 ||
        value.get() == nullptr || VValueToString(value.get(), 0, 0, string.out()) < 0) {
        return std::nullopt;
    }
    const std::string digits = text(string.get());
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
    // before the loop, even if it is only padded with zeros.
    if (digits.empty() || digits.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned arithmetic wraps silently. For a last
        // digit of 6 the bound is 1844674407370955160, so 1844674407370955161 followed by 6 is
        // refused, while followed by 5 it passes and gives exactly the maximum.
        if (number > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    return number;
}

} // namespace

CapturedPicture::~CapturedPicture() {
    reset();
}

// The image owns the rows that m_rgb points to, so pointer and sizes go together with it. The two
// clock times stay as they are until next has called ReadFrame again.
void CapturedPicture::reset() {
    VObjectUnref(m_image);
    m_image = nullptr;
    m_rgb = nullptr;
    m_width = 0;
    m_height = 0;
    m_bytesPerRow = 0;
    m_ctx.clear();
    m_bytesReceived.reset();
    m_picturesDropped.reset();
    m_sequence.reset();
}

CaptureSession::CaptureSession(const VDeviceManagerInterface& dm, VDeviceHandle device,
                               std::string name, VDeviceContext context)
    : m_dm(dm), m_device(device), m_name(std::move(name)),
      m_context(context != nullptr ? context : this) {
    const VResult r = m_dm.StartCapturing(m_device, onCapture, m_context);
    if (r < 0) {
        throw HostError(m_name, r, lastErrorText(r));
    }
    // Set only once the start has succeeded. A throw above leaves the constructor, so the
    // destructor does not run and no stop is sent for a capture that never began.
    m_capturing = true;
    Ref format;
    // A format that cannot be read is no error: the capture goes on, and width() and height() stay
    // 0.
    if (m_dm.GetCurrentFormat(m_device, format.out()) >= 0 && format.get() != nullptr) {
        std::int32_t width = 0;
        std::int32_t height = 0;
        VVideoFormatGetWidth(format.get(), &width);
        VVideoFormatGetHeight(format.get(), &height);
        m_width = width;
        m_height = height;
    }
}

CaptureSession::~CaptureSession() {
    if (m_capturing) {
        m_dm.StopCapturing(m_device, m_context);
    }
}

void CaptureSession::interrupt() const noexcept {
    // The plug-in's device operations are thread-safe; its StopCapturing
    // wakes a ReadFrame in progress on the reading thread.
    m_dm.StopCapturing(m_device, m_context);
}

void CaptureSession::interruptStart(const VDeviceManagerInterface& dm, VDeviceHandle device,
                                    VDeviceContext context) noexcept {
    // A stop with the start's context reaches the start itself.
    dm.StopCapturing(device, context);
}

void CaptureSession::stop() {
    if (!m_capturing) {
        return;
    }
    // Cleared before the call, so that after a failed stop neither a second stop() nor the
    // destructor tries again.
    m_capturing = false;
    const VResult r = m_dm.StopCapturing(m_device, m_context);
    if (r < 0) {
        throw HostError(m_name + ": stopping the capture", r, lastErrorText(r));
    }
}

bool CaptureSession::next(CapturedPicture& picture) {
    picture.reset();
    if (!m_capturing) {
        return false;
    }
    VHandle image = nullptr;
    const VResult r = m_dm.ReadFrame(m_device, &image, m_context);
    picture.m_wallTime = std::chrono::system_clock::now();
    picture.m_steadyTime = std::chrono::steady_clock::now();
    if (r < 0) {
        // Taken before any other host call can replace the thread's last error.
        const std::string why = lastErrorText(r);
        VObjectUnref(image);
        // A failed ReadFrame ends the capture; should the plug-in still be
        // capturing, stop() and the destructor end it.
        VBool still = 0;
        // A state that cannot be queried counts as ended, and later calls of next then return
        // false.
        m_capturing = m_dm.IsCapturing(m_device, &still, m_context) >= 0 && still != 0;
        throw HostError(m_name + ": after " + std::to_string(m_pictures) +
                            (m_pictures == 1 ? " picture" : " pictures"),
                        r, why);
    }
    if (image == nullptr) {
        m_capturing = false; // the camera ended the stream
        return false;
    }
    // The picture owns the image before it is checked, so the throw for an unusable one leaks
    // nothing: the next read or reset releases it. Such an image still counts in m_pictures.
    picture.m_image = image;
    ++m_pictures;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t stride = 0;
    std::uint32_t format = 0;
    const void* pixels = nullptr;
    size_t size = 0;
    // The stride must cover a whole row, which also rules out negative strides and makes the casts
    // to size_t below valid. The last row needs no padding: 638 by 480 pixels with a stride of
    // 1916 need 1916 * 479 + 638 * 3 = 919678 bytes, not 919680. The 64-bit 3 keeps the product
    // from overflowing int.
    const bool usable =
        VImageGetWidth(image, &width) >= 0 && VImageGetHeight(image, &height) >= 0 &&
        VImageGetStride(image, &stride) >= 0 && VImageGetPixelFormat(image, &format) >= 0 &&
        VImageGetData(image, &pixels, &size) >= 0 && format == V_PIXEL_FORMAT_RGB24 && width > 0 &&
        height > 0 && stride >= std::int64_t{3} * width &&
        size >= static_cast<size_t>(stride) * static_cast<size_t>(height - 1) +
                    static_cast<size_t>(width) * 3U;
    if (!usable) {
        throw UnusableImage(m_name, 0,
                            "the plug-in delivered an image that is not rows of RGB pixels");
    }
    picture.m_rgb = static_cast<const std::uint8_t*>(pixels);
    picture.m_width = width;
    picture.m_height = height;
    picture.m_bytesPerRow = static_cast<std::size_t>(stride);
    Ref info;
    Ref properties;
    Ref value;
    Ref string;
    // The first step that fails ends the chain and leaves the text empty, without failing the
    // picture. The properties may then still be null, which counterProperty accepts.
    if (VImageGetInfo(image, info.out()) >= 0 &&
        VExpandableObjectGetProperties(info.get(), properties.out()) >= 0 &&
        VPropertyBagGetW(properties.get(), L"Halden.CTX", value.out()) >= 0 &&
        value.get() != nullptr && VValueToString(value.get(), 0, 0, string.out()) >= 0) {
        picture.m_ctx = text(string.get());
    }
    picture.m_bytesReceived = counterProperty(properties.get(), L"Halden.BytesReceived");
    picture.m_picturesDropped = counterProperty(properties.get(), L"Halden.PicturesDropped");
    picture.m_sequence = counterProperty(properties.get(), L"Halden.Sequence");
    return true;
}

} // namespace hostapp
