/*
 * Stores the properties of video frames, audio blocks and Huffman tables, forcing sizes, sampling
 * factors and table ids into range on the way in, so that later reads need no checks of their own.
 * The frame descriptor is filled in steps: the component count comes first, because the component
 * setters reject an index at or beyond it. Tile counts are derived from the resolution and in turn
 * give the length of the tile bitmask. Data that belongs to a single frame can be cleared while
 * the resolution and the components stay.
 */
#include "mxm/mxmMediaDescriptors.h"

#include "mxm/mxmStatusMessage.h"
#include "mxm/mxmString.h"

namespace {

constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
constexpr int kMaxSampling = 16;
constexpr int kMaxTableId = 3;
// Level at which the component messages are composed; below the default
// threshold of 40, so normally they are not.
constexpr int kComponentMessageLevel = 20;

// Both bounds are inclusive, and low must not exceed high.
int clampTo(int value, int low, int high) {
    return value < low ? low : (value > high ? high : value);
}

// 640 pixels give 40 tiles, 641 give 41: a partly covered tile counts as a whole one.
std::int32_t tilesFor(std::int32_t pixels) {
    // Rounded up; pixels >= 1 here, so no overflow for any int below
    // INT32_MAX - 15 and the division is exact for multiples of 16.
    return static_cast<std::int32_t>(
        (static_cast<std::int64_t>(pixels) + mxmUndecodedMxPEGFrameDescriptor::kTileSize - 1) /
        mxmUndecodedMxPEGFrameDescriptor::kTileSize);
}

} // namespace

// Starts at 640x480, which is 40 by 30 tiles, and with no components.
mxmUndecodedMxPEGFrameDescriptor::mxmUndecodedMxPEGFrameDescriptor()
    : m_width(kDefaultWidth), m_height(kDefaultHeight), m_tilesX(tilesFor(kDefaultWidth)),
      m_tilesY(tilesFor(kDefaultHeight)), m_scanData(nullptr), m_scanLength(0),
      m_tileBitmask(nullptr), m_tileBitmaskLength(0), m_frameData(nullptr), m_frameLength(0),
      m_mxfStamp(0), m_mxfStampValid(false), m_mxfNumber(0), m_mxfNumberValid(false),
      m_componentCount(0), m_components{}, m_samplingMode(kSamplingY22U11V11) {}

mxmUndecodedMxPEGFrameDescriptor::~mxmUndecodedMxPEGFrameDescriptor() = default;

void mxmUndecodedMxPEGFrameDescriptor::setResolution(int width, int height) {
    // Width and height fall back separately: (0, 720) becomes 640x720.
    m_width = width < 1 ? kDefaultWidth : width;
    m_height = height < 1 ? kDefaultHeight : height;
    // Computed from the stored sizes, not the arguments, which keeps both tile counts at 1 or
    // more.
    m_tilesX = tilesFor(m_width);
    m_tilesY = tilesFor(m_height);
}

void mxmUndecodedMxPEGFrameDescriptor::setComponentCount(int count) {
    // A negative count becomes 0, after which the component setters reject every index.
    m_componentCount = clampTo(count, 0, kMaxComponents);
    for (int i = 0; i < m_componentCount; ++i) {
        Component& c = m_components[i];
        c.horizontalSampling = 0;
        c.quantizationTable = 0;
        c.dcHuffmanTable = 0;
        c.acHuffmanTable = 0;
    }
}

void mxmUndecodedMxPEGFrameDescriptor::setComponent(int index, int horizontalSampling,
                                                    int verticalSampling, int quantizationTable) {
    // The limit is the current count, not the array size. A rejected call changes no component.
    if (index < 0 || index >= m_componentCount) {
        mxmStatusMessage("component id out of range!");
        return;
    }
    Component& c = m_components[index];
    c.horizontalSampling = clampTo(horizontalSampling, 0, kMaxSampling);
    c.verticalSampling = clampTo(verticalSampling, 0, kMaxSampling);
    c.quantizationTable = clampTo(quantizationTable, 0, kMaxTableId);
    // Asking first avoids building the strings when no one wants a message of this level.
    if (mxmStatusMessageWanted(kComponentMessageLevel)) {
        mxmStatusMessage(mxmString("component ") + mxmString(index) + " : " +
                         "horiz_sampling=" + mxmString(c.horizontalSampling) +
                         ", vert_sampling=" + mxmString(c.verticalSampling) +
                         ", quant_table=" + mxmString(c.quantizationTable));
    }
}

void mxmUndecodedMxPEGFrameDescriptor::setComponentHuffmanTables(int index, int dcTable,
                                                                 int acTable) {
    if (index < 0 || index >= m_componentCount) {
        mxmStatusMessage("component id out of range!");
        return;
    }
    Component& c = m_components[index];
    // Ids outside 0..3 are pulled to the nearest bound, so 5 is stored as 3.
    c.dcHuffmanTable = clampTo(dcTable, 0, kMaxTableId);
    c.acHuffmanTable = clampTo(acTable, 0, kMaxTableId);
    if (mxmStatusMessageWanted(kComponentMessageLevel)) {
        mxmStatusMessage(mxmString("component ") + mxmString(index) + " : " +
                         "huffman_dc=" + mxmString(c.dcHuffmanTable) +
                         ", huffman_ac=" + mxmString(c.acHuffmanTable));
    }
}

void mxmUndecodedMxPEGFrameDescriptor::setMxfStamp(std::uint64_t value) {
    m_mxfStamp = value;
    // The flag tells a stamp of 0 from no stamp at all.
    m_mxfStampValid = true;
}

void mxmUndecodedMxPEGFrameDescriptor::setMxfNumber(std::uint32_t value) {
    m_mxfNumber = value;
    m_mxfNumberValid = true;
}

// Pointers and lengths are reset together so that no length outlives its data. Both valid flags
// drop as well, while resolution, components and sampling mode are kept.
void mxmUndecodedMxPEGFrameDescriptor::clearFrameData() {
    m_scanData = nullptr;
    m_scanLength = 0;
    m_tileBitmask = nullptr;
    m_tileBitmaskLength = 0;
    m_frameData = nullptr;
    m_frameLength = 0;
    m_mxfStamp = 0;
    m_mxfStampValid = false;
    m_mxfNumber = 0;
    m_mxfNumberValid = false;
    m_ctxText.clear();
}

std::uint32_t mxmUndecodedMxPEGFrameDescriptor::requiredTileBitmaskLength() const {
    // Tile counts are >= 1 (setResolution replaces sizes below 1); the
    // product of two counts of at most 2^27 fits in 64 bits.
    const std::uint64_t tiles =
        static_cast<std::uint64_t>(m_tilesX) * static_cast<std::uint64_t>(m_tilesY);
    // One bit per tile, rounded up to whole bytes: 640x480 has 1200 tiles and needs 150 bytes,
    // while 1201 tiles would need 151.
    const std::uint64_t bytes = (tiles + 7) / 8;
    // Saturates instead of wrapping, since a wrapped length would look small enough for a short
    // bitmask to pass.
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bytes);
}

const mxmUndecodedMxPEGFrameDescriptor::Component&
mxmUndecodedMxPEGFrameDescriptor::component(int index) const {
    // Static, so the returned reference stays valid after the call. The check below uses the array
    // size, so entries beyond the current count can be read too.
    static const Component kNone{};
    if (index < 0 || index >= kMaxComponents) {
        return kNone;
    }
    return m_components[index];
}

mxmFrameInfo::mxmFrameInfo(std::uint64_t stamp, std::uint64_t number, std::uint64_t numberLimit)
    : m_stamp(stamp), m_number(number), m_numberLimit(numberLimit == 0 ? 1 : numberLimit),
      m_marker(kMarker), m_width(kDefaultWidth), m_height(kDefaultHeight) {
    // Keeps the number at or below the limit, where a limit of 0 counts as 1: number 5 with limit
    // 0 is stored as 1.
    if (m_number > m_numberLimit) {
        m_number = m_numberLimit;
    }
}

mxmFrameInfo::~mxmFrameInfo() = default;

void mxmFrameInfo::setSize(int width, int height) {
    // One bad dimension replaces both, unlike setResolution: (0, 720) becomes 640x480.
    if (width >= 1 && height >= 1) {
        m_width = static_cast<std::uint32_t>(width);
        m_height = static_cast<std::uint32_t>(height);
    } else {
        m_width = kDefaultWidth;
        m_height = kDefaultHeight;
    }
}

mxmAudioBlockInfo::mxmAudioBlockInfo(std::uint64_t stamp, std::uint64_t number, std::uint32_t size)
    : m_stamp(stamp), m_number(number), m_size(size), m_marker(kMarker) {}

mxmAudioBlockInfo::~mxmAudioBlockInfo() = default;

// Clamping comes before the cast, so a negative argument ends as 0 and not as a huge unsigned
// value.
mxmHuffmanTableId::mxmHuffmanTableId(int tableClass, int tableId)
    : m_tableClass(static_cast<std::uint32_t>(clampTo(tableClass, 0, 1))),
      m_tableId(static_cast<std::uint32_t>(clampTo(tableId, 0, kMaxTableId))) {}

mxmHuffmanTableId::~mxmHuffmanTableId() = default;
