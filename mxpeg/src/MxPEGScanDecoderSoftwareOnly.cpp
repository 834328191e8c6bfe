#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>

#include <cstring>

#include <mxm/mxmException.h>
#include <mxm/mxmStatusMessage.h>
#include <mxpeg/BlockTransforms.h>
#include <mxpeg/TileColour.h>

#include "ComponentCapabilities.h"

namespace mx {

namespace {

constexpr const char* kName = "MxPEGScanDecoderSoftwareOnly";

constexpr int kBlockSamples = 64;
// Blocks per MCU: Y0..Y3, Cb, Cr in Y22U11V11; Y0, Y1, Cb, Cr in Y21U11V11.
constexpr int kBlocksY22 = 6;
constexpr int kBlocksY21 = 4;
// One upper-half MCU of Y21U11V11: 4 blocks of 64 samples.
constexpr int kUpperHalfSamples = kBlocksY21 * kBlockSamples;
// The 32-bit bound of mxmFrameInfo's frame number.
constexpr std::uint64_t kFrameNumberLimit = 4294967295u;

mxm::smart<mxmStringList> capabilities() {
    return detail::capabilityList({kName, "IComponent", "IMxPEGScanDecoder",
                                   "IUndecodedMxPEGFrameReceiver", "ISendsMxPEGTiles",
                                   "IErrorState"});
}

// Reads the tile bitmask one bit per MCU in raster order, most significant
// bit of each byte first. The caller has checked that the bitmask holds a bit
// for every MCU, so the reader never passes its last byte.
class BitmaskReader {
public:
    explicit BitmaskReader(const std::uint8_t* bytes) : m_byte(bytes) {}
    bool next() {
        const bool coded = (*m_byte & m_mask) != 0;
        m_mask = static_cast<std::uint8_t>(m_mask >> 1);
        if (m_mask == 0) {
            m_mask = 0x80;
            ++m_byte;
        }
        return coded;
    }

private:
    const std::uint8_t* m_byte;
    std::uint8_t m_mask = 0x80;
};

} // namespace

MxPEGScanDecoderSoftwareOnly::Invoker::Invoker() = default;
MxPEGScanDecoderSoftwareOnly::Invoker::~Invoker() = default;

mxm::smart<mxmStringList> MxPEGScanDecoderSoftwareOnly::Invoker::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList>
MxPEGScanDecoderSoftwareOnly::Invoker::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

IComponent* MxPEGScanDecoderSoftwareOnly::Invoker::newComponentInstance() {
    return new MxPEGScanDecoderSoftwareOnly();
}

MxPEGScanDecoderSoftwareOnly::MxPEGScanDecoderSoftwareOnly()
    : m_activated(false), m_error(false), m_width(-1), m_height(-1) {}

MxPEGScanDecoderSoftwareOnly::~MxPEGScanDecoderSoftwareOnly() {
    m_receiver.reset();
    m_upperHalf.reset();
}

mxm::smart<mxmStringList> MxPEGScanDecoderSoftwareOnly::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> MxPEGScanDecoderSoftwareOnly::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

void MxPEGScanDecoderSoftwareOnly::setTileReceiver(IMxPEGTileReceiver* receiver) {
    if (m_activated || m_receiver)
        mxmTerminalFailure("tile receiver is already set!", this);
    m_receiver.reset(receiver);
}

void MxPEGScanDecoderSoftwareOnly::setQuantizationTable(int tableId, const unsigned char* entries) {
    MxPEGScanDecoderSoftwareOnlyCore::setQuantizationTable(tableId, entries);
}

void MxPEGScanDecoderSoftwareOnly::setHuffmanTable(const mxmHuffmanTableId& tableId,
                                                   const unsigned char* countsAndSymbols) {
    MxPEGScanDecoderSoftwareOnlyCore::setHuffmanTable(tableId, countsAndSymbols);
}

void MxPEGScanDecoderSoftwareOnly::activate() {
    if (m_activated)
        return;
    if (!m_receiver)
        mxmTerminalFailure("no tile receiver set!", this);
    m_activated = true;
}

bool MxPEGScanDecoderSoftwareOnly::errorState() {
    activate();
    return m_error;
}

void MxPEGScanDecoderSoftwareOnly::setErrorState() {
    activate();
    m_error = true;
    m_receiver->setErrorState();
}

void MxPEGScanDecoderSoftwareOnly::failFrame() {
    m_error = true;
    m_receiver->setErrorState();
}

void MxPEGScanDecoderSoftwareOnly::processAudioBlock(const mxmAudioBlockInfo& info,
                                                     const unsigned char* data) {
    if (!m_receiver || data == nullptr)
        return;
    unsigned char* buffer = m_receiver->provideAudioBuffer(info, data);
    if (buffer == nullptr)
        return;
    std::memcpy(buffer, data, info.size());
    m_receiver->audioBlockDone();
}

void MxPEGScanDecoderSoftwareOnly::processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) {
    activate();

    // The header is checked before anything is allocated or any scan or
    // bitmask byte is read.
    const int width = frame.width();
    const int height = frame.height();
    if (width < 1 || height < 1 || width > kMxPEGMaxFrameWidth || height > kMxPEGMaxFrameHeight) {
        mxmStatusMessage(mxmString("frame resolution out of range: ") + mxmString(width) +
                         mxmString("x") + mxmString(height));
        failFrame();
        return;
    }
    const int tilesX = (width + kMxPEGTileSize - 1) / kMxPEGTileSize;
    const int tilesY = (height + kMxPEGTileSize - 1) / kMxPEGTileSize;
    if (frame.tilesX() != tilesX || frame.tilesY() != tilesY) {
        mxmStatusMessage("tile counts do not match the frame resolution!");
        failFrame();
        return;
    }
    // One bit per tile; tilesX * tilesY is at most 512 * 512.
    const std::uint32_t bitmaskBytes = static_cast<std::uint32_t>((tilesX * tilesY + 7) / 8);
    if (frame.tileBitmask() != nullptr && frame.tileBitmaskLength() < bitmaskBytes) {
        mxmStatusMessage("tile bitmask is shorter than the frame's tile count!");
        failFrame();
        return;
    }

    if (width != m_width || height != m_height) {
        m_width = width;
        m_height = height;
        m_upperHalf.reset();
        m_receiver->resolutionChanged(width, height);
        // Value-initialised: a tile's upper half is never read before it was
        // decoded, but the buffer holds no stale or uninitialised samples.
        m_upperHalf = std::make_unique<std::int16_t[]>(static_cast<std::size_t>(tilesX) *
                                                       static_cast<std::size_t>(kUpperHalfSamples));
    }

    mxmFrameInfo info(frame.mxfStamp(), frame.mxfNumber(), kFrameNumberLimit);
    info.setSize(width, height);
    info.setCtxText(frame.ctxText());
    m_receiver->beginFrame(info);

    if (!prepareFrame(frame)) {
        failFrame();
        return;
    }
    if (frame.scanData() == nullptr || frame.scanLength() == 0) {
        failFrame();
        return;
    }
    startScan(frame.scanData(), frame.scanLength());

    bool decoded = false;
    if (frame.samplingMode() == mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11) {
        if (frame.tileBitmask() != nullptr) {
            mxmStatusMessage("bitmask can not be used in Y21U11V11 sampling mode!");
            failFrame();
            return;
        }
        decoded = decodeY21U11V11(tilesX, height);
    } else {
        decoded = decodeY22U11V11(frame, tilesX, tilesY);
    }
    if (!decoded) {
        failFrame();
        return;
    }
    m_receiver->endFrame();
}

bool MxPEGScanDecoderSoftwareOnly::decodeMcu(int count, std::int16_t* destination) {
    // Entropy decoding of all blocks first, then their IDCTs together, which
    // lets the transform work on two blocks per vector pass.
    const MxPEGBlockStatus status = decodeMcuDequantized(count, destination);
    if (status != MxPEGBlockStatus::Ok) {
        // The reader has reported its own failures (invalid codeword,
        // marker, missing stuffed byte); this one is the decoder's.
        if (status == MxPEGBlockStatus::TooManyAcCoefficients)
            mxmStatusMessage("too many AC coeffs!");
        return false;
    }
    inverseDctSamplesBlocks(destination, count);
    return true;
}

unsigned char* MxPEGScanDecoderSoftwareOnly::tileBuffer(int column, int row,
                                                        std::ptrdiff_t& rowAdvance) {
    unsigned char* pixels = nullptr;
    int rowStep = 0;
    m_receiver->provideTileBuffer(column, row, pixels, rowStep);
    // The row step counts 4-byte units added to the 48 bytes of a tile row.
    rowAdvance = kMxPEGTileRowBytes + 4 * static_cast<std::ptrdiff_t>(rowStep);
    return pixels;
}

bool MxPEGScanDecoderSoftwareOnly::decodeY22U11V11(const mxmUndecodedMxPEGFrameDescriptor& frame,
                                                   int tilesX, int tilesY) {
    // The core's block buffer holds the six blocks of one MCU back to back.
    std::int16_t* blocks = blockBuffer(0);
    const bool hasBitmask = frame.tileBitmask() != nullptr;
    BitmaskReader bitmask(frame.tileBitmask());
    for (int row = 0; row < tilesY; ++row) {
        for (int column = 0; column < tilesX; ++column) {
            if (hasBitmask && !bitmask.next())
                continue;
            if (!decodeMcu(kBlocksY22, blocks))
                return false;
            std::ptrdiff_t rowAdvance = 0;
            unsigned char* pixels = tileBuffer(column, row, rowAdvance);
            if (m_colour == ColourFormula::Jfif)
                writeTileY22U11V11Jfif(blocks, pixels, rowAdvance);
            else
                writeTileY22U11V11(blocks, pixels, rowAdvance);
            m_receiver->tileDone();
        }
    }
    return true;
}

bool MxPEGScanDecoderSoftwareOnly::decodeY21U11V11(int tilesX, int height) {
    // The scan holds one MCU row per 8 picture rows: ceil(height / 8), which
    // is 2 * tilesY, or 2 * tilesY - 1 when height mod 16 is 1 to 8 (70, 120
    // and 1080 among them): then the last tile row's lower half lies wholly
    // below the picture and is not in the scan.
    const int mcuRows = (height + 7) / 8;
    std::int16_t* lower = blockBuffer(0);
    for (int mcuRow = 0; mcuRow < mcuRows; ++mcuRow) {
        const bool upperRow = mcuRow % 2 == 0;
        const bool lastRow = mcuRow == mcuRows - 1;
        for (int column = 0; column < tilesX; ++column) {
            std::int16_t* upper =
                m_upperHalf.get() + static_cast<std::ptrdiff_t>(column) * kUpperHalfSamples;
            if (!decodeMcu(kBlocksY21, upperRow ? upper : lower))
                return false;
            if (upperRow && !lastRow)
                continue; // the tile waits for its lower half
            std::ptrdiff_t rowAdvance = 0;
            unsigned char* pixels = tileBuffer(column, mcuRow / 2, rowAdvance);
            const std::int16_t* lowerHalf = upperRow ? nullptr : lower;
            if (m_colour == ColourFormula::Jfif)
                writeTileY21U11V11Jfif(upper, lowerHalf, pixels, rowAdvance);
            else
                writeTileY21U11V11(upper, lowerHalf, pixels, rowAdvance);
            m_receiver->tileDone();
        }
    }
    return true;
}

} // namespace mx
