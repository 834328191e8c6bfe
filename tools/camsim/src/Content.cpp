/*
 * Produces the synthetic frames of one simulated camera. SceneStream derives both the writer setup
 * and the scene seed from one SceneConfig, then renders and encodes a frame per nextFrame() call.
 * The writer's frame count doubles as the scene index, so frames come out strictly in order.
 */
#include "camsim/Content.h"

namespace camsim {

std::vector<std::string> ctxLines(std::string_view camera, int index) {
    std::string name(camera);
    for (char& c : name) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be replaced too;
        // the cast keeps them.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return {"camera=" + name, "frame=" + std::to_string(index)};
}

std::uint64_t sceneSeed(const SceneConfig& config, std::string_view camera) {
    if (!config.seedFromCamera) {
        return config.seed;
    }
    // FNV-1a, 64-bit: offset basis and prime of the published algorithm.
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const char c : camera) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ULL;
    }
    // An empty camera name still mixes in the offset basis, so the result then differs from
    // config.seed.
    return config.seed ^ hash;
}

namespace {

mxpegwriter::WriterConfig writerConfig(const SceneConfig& config, StreamKind kind) {
    mxpegwriter::WriterConfig w;
    w.width = config.width;
    w.height = config.height;
    w.quality = config.quality;
    w.mode = config.mode;
    w.partial = kind == StreamKind::MxPEG;
    w.fullFrameInterval = config.fullFrameInterval;
    return w;
}

} // namespace

SceneStream::SceneStream(const SceneConfig& config, std::string_view camera, StreamKind kind)
    : m_config(config), m_camera(camera), m_writer(writerConfig(config, kind)),
      m_scene(config.width, config.height, sceneSeed(config, camera),
              mxpegwriter::SceneOptions{.objectCount = config.objects}) {}

std::vector<std::uint8_t> SceneStream::nextFrame() {
    const int index = m_writer.framesWritten();
    mxpegwriter::FrameExtras extras;
    // Testing for zero first also guards the modulo; an interval of 10 marks frames 0, 10 and 20.
    if (m_config.ctxInterval > 0 && index % m_config.ctxInterval == 0) {
        extras.ctxLines = ctxLines(m_camera, index);
    }
    if (m_config.mxf) {
        extras.mxf = mxpegwriter::MxfValues{static_cast<std::uint64_t>(index) * kMxfStampStep,
                                            static_cast<std::uint32_t>(index)};
    }
    return m_writer.encodeFrame(m_scene.frame(index), extras);
}

} // namespace camsim
