/*
 * Moves bytes from a stream source into m_core, which passes frames and audio to the receiver, and
 * keeps the latest CTX text for separate collection. Source and receiver must both be set before
 * the first call that processes, finishes or queries the stream or its error state, since that
 * call fixes the configuration. The parser owns both objects and deletes them.
 */
#include <mxpeg/MxPEGParser.h>

#include <utility>

#include "ComponentCapabilities.h"

namespace mx {

namespace {

constexpr const char* kComponentName = "MxPEGParser";

mxm::smart<mxmStringList> parserCapabilities() {
    return detail::capabilityList({kComponentName, "IComponent", "IMxPEGParser", "IProcessesStream",
                                   "ISendsUndecodedMxPEGFrames", "IErrorState"});
}

} // namespace

// ---------------------------------------------------------------- invoker

mxm::smart<mxmStringList> MxPEGParser::Invoker::enumerateCapabilities() {
    return parserCapabilities();
}

mxm::smart<mxmStringList> MxPEGParser::Invoker::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kComponentName);
}

IComponent* MxPEGParser::Invoker::newComponentInstance() {
    return new MxPEGParser();
}

// ---------------------------------------------------------------- CTX text

class MxPEGParser::CtxStore::Lock {
public:
    explicit Lock(VMonitor& monitor) : m_monitor(monitor) { VMonitorEnter(&m_monitor); }
    ~Lock() { VMonitorExit(&m_monitor); }
    // A copy would leave the monitor a second time, so copying is ruled out.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    VMonitor& m_monitor;
};

MxPEGParser::CtxStore::CtxStore() : m_monitor{} {
    if (VMonitorInit(&m_monitor) < 0) {
        // Without the monitor the text would be shared unguarded.
        mxmTerminalFailure("failed to initialise the CTX monitor!");
    }
}

MxPEGParser::CtxStore::~CtxStore() {
    VMonitorDispose(&m_monitor);
}

void MxPEGParser::CtxStore::replaceCtxText(std::string text) {
    // The old text is freed after the monitor is left.
    Lock lock(m_monitor);
    m_text.swap(text);
}

std::string MxPEGParser::CtxStore::take() {
    std::string taken;
    {
        Lock lock(m_monitor);
        // The swap leaves m_text empty, so each text is handed out once, and keeps the time under
        // the monitor short.
        taken.swap(m_text);
    }
    return taken;
}

// ---------------------------------------------------------------- parser

MxPEGParser::MxPEGParser() {
    m_core.setCtxTextSink(&m_ctx);
}

MxPEGParser::~MxPEGParser() {
    // The core must let go of the receiver before it is deleted below.
    m_core.setReceiver(nullptr);
    delete m_source;
    delete m_receiver;
}

mxm::smart<mxmStringList> MxPEGParser::enumerateCapabilities() {
    return parserCapabilities();
}

mxm::smart<mxmStringList> MxPEGParser::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kComponentName);
}

void MxPEGParser::setStreamSource(IStreamSource* source) {
    if (m_activated || m_source != nullptr) {
        mxmTerminalFailure("stream source is already set!", this);
    }
    m_source = source;
}

void MxPEGParser::setFrameReceiver(IUndecodedMxPEGFrameReceiver* receiver) {
    if (m_activated || m_receiver != nullptr) {
        mxmTerminalFailure("frame receiver is already set!", this);
    }
    m_receiver = receiver;
    m_core.setReceiver(receiver);
}

// A missing source or receiver shows up at first use, even if that is only a call to errorState.
// m_activated is set after both checks, and from then on the two setters refuse any change.
void MxPEGParser::activateIfNeeded() {
    if (m_activated) {
        return;
    }
    if (m_source == nullptr) {
        mxmTerminalFailure("no stream source configured!", this);
    }
    if (m_receiver == nullptr) {
        mxmTerminalFailure("no frame receiver configured!", this);
    }
    m_activated = true;
}

int MxPEGParser::processStream(int maxBytes) {
    activateIfNeeded();
    // The source writes straight to the destination the core names, with no buffer in between.
    const int total = m_core.readAndParse(maxBytes, [this](std::uint8_t* destination, int n) {
        return m_source->readBytes(destination, n);
    });
    // Also when nothing was read: the source's error passes on at once.
    if (m_source->errorState()) {
        // This reaches the receiver too, because the core forwards the error to it.
        setErrorState();
    }
    return total;
}

bool MxPEGParser::isStreamActive() {
    activateIfNeeded();
    return m_source->isStreamActive();
}

// Lines CTX=a and CTX=b of a text comment come out as a and b, each followed by a newline. The
// result is empty if no text comment came since the last call or the latest had no such lines. It
// needs no configured source or receiver, and the monitor allows a call from another thread during
// processStream.
std::string MxPEGParser::takeCtxText() {
    return m_ctx.take();
}

bool MxPEGParser::errorState() {
    activateIfNeeded();
    return m_core.errorState();
}

void MxPEGParser::setErrorState() {
    activateIfNeeded();
    m_core.setErrorState();
}

// Call this after the last processStream. A frame still open is then dropped as EndOfInput, except
// when the input stops right after a start-of-image marker, which is not reported as a dropped
// frame.
void MxPEGParser::finishStream() {
    activateIfNeeded();
    m_core.finishStream();
}

} // namespace mx
