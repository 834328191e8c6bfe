#pragma once

// One capture of a device as a host application runs it: StartCapturing,
// ReadFrame picture after picture, each image's size, rows and "Halden.CTX"
// text read out, StopCapturing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <VDevices.h>

#include "hostapp/HostError.h"

namespace hostapp {

// A picture that ReadFrame returned: the host image (owned, released by
// reset, the next read or the destructor), its rows of RGB pixels and the
// "Halden.CTX" text it carries.
class CapturedPicture {
public:
    CapturedPicture() = default;
    ~CapturedPicture();
    CapturedPicture(const CapturedPicture&) = delete;
    CapturedPicture& operator=(const CapturedPicture&) = delete;

    // height rows of width R, G, B bytes, bytesPerRow apart; owned by the
    // image, valid until the picture is reset.
    const std::uint8_t* rgb() const { return m_rgb; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    std::size_t bytesPerRow() const { return m_bytesPerRow; }
    // The CTX text of the picture's own frame ("Halden.CTX"); empty when
    // that frame had none.
    const std::string& ctx() const { return m_ctx; }
    // The plug-in's counters of this capture at this picture, when it
    // attaches them ("Halden.BytesReceived", "Halden.PicturesDropped",
    // "Halden.Sequence"): network bytes received so far, pictures its frame
    // queue dropped so far, and the picture's number since the start.
    std::optional<std::uint64_t> bytesReceived() const { return m_bytesReceived; }
    std::optional<std::uint64_t> picturesDropped() const { return m_picturesDropped; }
    std::optional<std::uint64_t> sequence() const { return m_sequence; }
    // Both clocks, read once right after ReadFrame returned: the moment the
    // picture became the host's.
    std::chrono::system_clock::time_point wallTime() const { return m_wallTime; }
    std::chrono::steady_clock::time_point steadyTime() const { return m_steadyTime; }
    // The host image itself (borrowed: VObjectGet for a reference of one's
    // own, which keeps rgb() valid after reset). Null without a picture.
    VHandle image() const { return m_image; }

    void reset();

private:
    friend class CaptureSession;

    VHandle m_image = nullptr;
    const std::uint8_t* m_rgb = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::size_t m_bytesPerRow = 0;
    std::string m_ctx;
    std::optional<std::uint64_t> m_bytesReceived;
    std::optional<std::uint64_t> m_picturesDropped;
    std::optional<std::uint64_t> m_sequence;
    std::chrono::system_clock::time_point m_wallTime;
    std::chrono::steady_clock::time_point m_steadyTime;
};

// Started by the constructor, which waits (as StartCapturing does) until the
// camera has sent a first picture or the connection has failed; stopped by
// stop() or the destructor. One thread at a time uses a session.
class CaptureSession {
public:
    // `name` prefixes every message ("camera 127.0.0.1:8080"). HostError
    // "NAME: <host text>" when the capture does not start. `context` is the
    // capture context of every call (null: the session's own address);
    // known before the start, it lets another thread end the start
    // (interruptStart).
    CaptureSession(const VDeviceManagerInterface& dm, VDeviceHandle device, std::string name,
                   VDeviceContext context = nullptr);
    ~CaptureSession(); // StopCapturing when still capturing; its failure is ignored
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // The capture's format (GetCurrentFormat): MJPG and the size of the
    // first picture.
    int width() const { return m_width; }
    int height() const { return m_height; }
    bool capturing() const { return m_capturing; }

    // The next picture; false when the camera has ended the stream (the
    // capture has then ended). HostError "NAME: after N pictures: <host
    // text>" when ReadFrame failed, which ends the capture. UnusableImage
    // when the image is not rows of RGB pixels; the capture goes on.
    bool next(CapturedPicture& picture);
    // StopCapturing, when still capturing. HostError when it fails.
    void stop();
    // Ends the capture from another thread than the one reading: a next()
    // waiting for a picture returns false soon after (the plug-in wakes
    // its blocked calls). Safe to call at any time, also more than once;
    // the reading thread still calls stop() or lets the destructor do it.
    void interrupt() const noexcept;
    // Ends a start in progress on another thread, of a session of this
    // device made with this context: its StartCapturing fails soon after
    // (the plug-in wakes the wait for the first picture). Before the
    // plug-in has taken the start it does nothing, so call it again until
    // the start has returned.
    static void interruptStart(const VDeviceManagerInterface& dm, VDeviceHandle device,
                               VDeviceContext context) noexcept;

private:
    const VDeviceManagerInterface& m_dm;
    VDeviceHandle m_device;
    std::string m_name;
    VDeviceContext m_context;
    bool m_capturing = false;
    int m_width = 0;
    int m_height = 0;
    long m_pictures = 0; // returned by ReadFrame so far
};

} // namespace hostapp
