#pragma once

#include "mxpegwriter/SceneGenerator.h"
#include "mxpegwriter/StreamWriter.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the simulated camera streams when it has no input file: a synthetic
// scene coded by the stream writer. A stream is a pure function of
// (SceneConfig, camera name, StreamKind, frame index): a fresh SceneStream
// made from the same three values produces the same bytes, frame by frame,
// as every connection that asked for that camera. That is how a test knows
// what each frame of each client must decode to.
namespace camsim {

enum class StreamKind {
    MxPEG, // partial frames after the first (4:2:0), with "MXM" bitmasks
    Full,  // every frame codes every tile and has no bitmask
};

struct SceneConfig {
    int width = 320;  // 1..65535
    int height = 240; // 1..65535
    int quality = 80; // IJG quality 1..100
    mxpegwriter::SamplingMode mode = mxpegwriter::SamplingMode::Y22U11V11;
    std::uint64_t seed = 1;
    int objects = 3; // moving objects of the scene
    // With StreamKind::MxPEG, every n-th frame is full; 0: only the first.
    int fullFrameInterval = 0;
    // A "#:M1IMG" comment with CTX lines (ctxLines()) on frames 0, n, 2n, ...;
    // 0: never.
    int ctxInterval = 10;
    // An "MXF" comment on every frame: stamp = index * kMxfStampStep, number = index.
    bool mxf = true;
    // Mix the camera name of the request into the scene seed, so that clients
    // of different cameras get different scenes (and clients of the same
    // camera the same one).
    bool seedFromCamera = true;
};

// 40 ms per frame in microseconds: the stamps of a 25 fps camera. Fixed, not
// taken from the requested rate, so that the bytes do not depend on it.
inline constexpr std::uint64_t kMxfStampStep = 40000;

// The CTX lines of frame `index` (without the "CTX=" prefix): "camera=" +
// the camera name with every byte below 0x20 or equal to 0x7F replaced by
// '?' (so that a name cannot end a comment line early), and "frame=" + index.
std::vector<std::string> ctxLines(std::string_view camera, int index);

// The seed a scene of `camera` uses: config.seed, mixed with a 64-bit FNV-1a
// hash of the camera name when seedFromCamera is set.
std::uint64_t sceneSeed(const SceneConfig& config, std::string_view camera);

// One camera's stream, frame after frame. Owns its writer and scene; not
// thread-safe (the server makes one per connection).
class SceneStream {
public:
    // Throws std::invalid_argument for a size or quality out of range.
    SceneStream(const SceneConfig& config, std::string_view camera, StreamKind kind);

    // Codes frame framesMade() and returns its bytes, SOI to EOI (the caller
    // owns them).
    std::vector<std::uint8_t> nextFrame();
    int framesMade() const { return m_writer.framesWritten(); }

    // The writer after the last frame: canvasJpeg() is the picture a correct
    // decoder shows now; lastFrameHadBitmask() tells partial from full.
    const mxpegwriter::StreamWriter& writer() const { return m_writer; }
    // The uncompressed scene picture of frame `index`.
    mxpegwriter::RgbImage scenePicture(int index) const { return m_scene.frame(index); }
    // "HTTP/1.0 200 OK", "Content-Type: image/x-mxpeg" and the empty line.
    std::vector<std::uint8_t> httpHead() const { return m_writer.httpHead(); }

private:
    SceneConfig m_config;
    std::string m_camera;
    mxpegwriter::StreamWriter m_writer;
    mxpegwriter::SceneGenerator m_scene;
};

} // namespace camsim
