#pragma once

#include <mx/IErrorState.h>
#include <mxm/mxmMediaDescriptors.h>

#include <cstdint>

namespace mx {

/// The receiving end of the MxPEG parser: tables, undecoded frames and audio
/// blocks, in the order in which the stream completes them.
///
/// Ownership: every pointer and reference handed to these operations points
/// into the parser's prefetch buffer or at the parser's own descriptor. The
/// receiver owns none of it, and it is valid only while the call runs; a
/// receiver that needs the bytes later copies them.
///
/// Order of calls: a frame counts as complete only when the next frame's
/// start-of-image marker has been parsed, so the tables sent inside a frame,
/// and an audio block that follows the frame's end-of-image marker, arrive
/// before `processFrame` for that frame. The parser never calls any of these
/// after it has called `setErrorState` because of an unknown marker; it does
/// go on calling them after an error state that came from its stream source.
///
/// `setErrorState` (from `mx::IErrorState`) is called when the parser enters
/// error state; the receiver passes it on downstream. None of the results of
/// the receiver's operations is used by the parser.
class IUndecodedMxPEGFrameReceiver : public virtual IErrorState {
public:
    /// One table of a DQT segment. `tableId` is 0 to 3; `entries` points at
    /// its 64 one-byte entries in zig-zag order.
    virtual void setQuantizationTable(int tableId, const std::uint8_t* entries) = 0;

    /// One complete table of a DHT segment. `countsAndSymbols` points at the
    /// 16 code counts L1..L16, followed by L1 + ... + L16 symbol bytes; the
    /// parser hands on a table only when all of those bytes are present.
    virtual void setHuffmanTable(const mxmHuffmanTableId& tableId,
                                 const std::uint8_t* countsAndSymbols) = 0;

    /// One complete frame. The descriptor is the parser's single descriptor
    /// object: geometry, components and sampling mode persist from frame to
    /// frame, while the scan, frame, bitmask and MXF fields describe this
    /// frame only and are cleared after the call returns.
    /// Only `tileBitmaskLength()` bytes of the bitmask may be read: a frame
    /// whose bitmask is shorter than its tile count needs is to be refused.
    /// A frame with a damaged scan is never handed on.
    virtual void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) = 0;

    /// One audio segment; `data` points at `info.size()` bytes of audio data.
    virtual void processAudioBlock(const mxmAudioBlockInfo& info, const std::uint8_t* data) = 0;
};

} // namespace mx
