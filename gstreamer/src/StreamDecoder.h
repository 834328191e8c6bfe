#pragma once

// Whole MxPEG frames into RGB pictures with the capture pipeline: memory
// stream source -> parser -> scan decoder -> raw frame dumper -> memory
// writer, the chain a capture's decoding thread drives. The dumper keeps the
// whole picture from frame to frame, so a frame that updates some tiles
// gives the picture with the others as the frames before left them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace gsthalden {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One decoded picture: height rows of width R, G, B bytes, bytesPerRow
// apart, valid during the callback only; ctx is the CTX text of its frame.
struct DecodedPicture {
    const std::uint8_t* rgb = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::string ctx;
};

enum class Colour { Camera, Jfif };

class StreamDecoder {
public:
    // DecodeError when the component framework cannot deliver the chain.
    explicit StreamDecoder(Colour colour = Colour::Camera);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Feeds bytes of the stream (whole frames or any part of one) and calls
    // `picture` for every picture they completed; returns how many. A frame
    // the parser or the decoder refuses gives none. DecodeError when the
    // parser stops taking bytes.
    int decode(const std::uint8_t* bytes, std::size_t size,
               const std::function<void(const DecodedPicture&)>& picture);

private:
    struct Chain;
    std::unique_ptr<Chain> m_chain;
};

} // namespace gsthalden
