/*
 * Counts and reports what a decoder delivers without keeping the pictures. Tiles land in one
 * scratch area and tileDone counts them; endFrame then prints the count, advances the frame number
 * and starts the tile count again. Audio blocks are counted when a buffer is asked for, and the
 * destructor reports the totals.
 */
#include <mxpeg/DiagnosticsMxPEGTileReceiver.h>

#include <climits>

#include <mxm/mxmStatusMessage.h>

#include "ComponentCapabilities.h"

namespace mx {

namespace {

constexpr const char* kName = "DiagnosticsMxPEGTileReceiver";

mxm::smart<mxmStringList> capabilities() {
    return detail::capabilityList({kName, "IComponent", "IMxPEGTileReceiver", "IErrorState"});
}

// INT_MAX is followed by 0, because adding 1 to it would overflow a signed int, which is undefined
// behaviour. A count therefore starts over after 2147483647.
int incrementWrapping(int value) {
    return value == INT_MAX ? 0 : value + 1;
}

} // namespace

DiagnosticsMxPEGTileReceiver::Invoker::Invoker() = default;
DiagnosticsMxPEGTileReceiver::Invoker::~Invoker() = default;

mxm::smart<mxmStringList> DiagnosticsMxPEGTileReceiver::Invoker::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList>
DiagnosticsMxPEGTileReceiver::Invoker::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

IComponent* DiagnosticsMxPEGTileReceiver::Invoker::newComponentInstance() {
    return new DiagnosticsMxPEGTileReceiver();
}

DiagnosticsMxPEGTileReceiver::DiagnosticsMxPEGTileReceiver()
    : m_frames(0), m_tiles(0), m_audioBlocks(0), m_error(false), m_tileScratch{},
      m_frameInfo(0, 0, 1000) {}

DiagnosticsMxPEGTileReceiver::~DiagnosticsMxPEGTileReceiver() {
    mxmStatusMessage(mxmString("signing off after having received ") + mxmString(m_frames) +
                     mxmString(" frames and ") + mxmString(m_audioBlocks) +
                     mxmString(" audio blocks"));
}

mxm::smart<mxmStringList> DiagnosticsMxPEGTileReceiver::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> DiagnosticsMxPEGTileReceiver::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

void DiagnosticsMxPEGTileReceiver::beginFrame(const mxmFrameInfo& info) {
    m_frameInfo = info;
}

void DiagnosticsMxPEGTileReceiver::resolutionChanged(int width, int height) {
    mxmStatusMessage(mxmString("video resolution changed to ") + mxmString(width) + mxmString("x") +
                     mxmString(height));
}

void DiagnosticsMxPEGTileReceiver::endFrame() {
    // The frame number is printed before it advances, so the first frame is reported as 0. Tiles
    // of a frame that never reached endFrame are included in the next frame's count.
    mxmString text = mxmString("------ video frame ") + mxmString(m_frames) +
                     mxmString(" complete, tile_num=") + mxmString(m_tiles);
    // Nothing in this class clears the flag after construction, so once set it marks every later
    // frame message.
    if (m_error)
        text += mxmString(", *** ERROR state set");
    mxmStatusMessage(text);
    m_frames = incrementWrapping(m_frames);
    m_tiles = 0;
}

void DiagnosticsMxPEGTileReceiver::provideTileBuffer(int, int, unsigned char*& pixels,
                                                     int& rowStep) {
    // Each tile overwrites the one before it; the step of 0 lays its rows end to end.
    pixels = m_tileScratch;
    rowStep = 0;
}

void DiagnosticsMxPEGTileReceiver::tileDone() {
    m_tiles = incrementWrapping(m_tiles);
}

int DiagnosticsMxPEGTileReceiver::framesCompleted() {
    return m_frames;
}

unsigned char* DiagnosticsMxPEGTileReceiver::provideAudioBuffer(const mxmAudioBlockInfo& info,
                                                                const unsigned char*) {
    // Counted at the request, since audioBlockDone does nothing.
    m_audioBlocks = incrementWrapping(m_audioBlocks);
    // The size is shown as an int, so larger values are capped: 3000000000 appears as 2147483647.
    mxmStatusMessage(mxmString("audio block, size=") +
                     mxmString(static_cast<int>(info.size() > INT_MAX ? INT_MAX : info.size())));
    // Null offers no place for the audio data; the block is only counted and reported.
    return nullptr;
}

void DiagnosticsMxPEGTileReceiver::audioBlockDone() {}

bool DiagnosticsMxPEGTileReceiver::errorState() {
    return m_error;
}

void DiagnosticsMxPEGTileReceiver::setErrorState() {
    m_error = true;
    mxmStatusMessage(mxmString("*** error state set!"));
}

} // namespace mx
