#pragma once

#include <string>

#include <VCore.h>
#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxm/mxm.h>
#include <mxpeg/IMxPEGParser.h>
#include <mxpeg/MxPEGParserCore.h>

namespace mx {

// The pipeline component that turns a camera's byte stream into tables,
// undecoded frames and audio blocks: it reads from its stream source into
// the prefetch buffer of its state machine (MxPEGParserCore) and sends what
// the state machine finds to its frame receiver. It also keeps the CTX text
// of the stream's latest "#:M1IMG" comment for another thread to take.
//
// Calling order: setStreamSource and setFrameReceiver once each, in either
// order; then processStream, isStreamActive, errorState and setErrorState
// from one thread (the first of them activates the parser); takeCtxText at
// any time from any thread.
//
// Error state: set when the stream source reports an error state (checked
// after every processStream) or by setErrorState; it is never cleared and is
// passed on to the frame receiver. Bad stream data does not set it: it costs
// the frame it is in (see MxPEGParserCore), which an observer hears of.
class MxPEGParser : public mxmObject, public virtual IComponent, public virtual IMxPEGParser {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        // A new MxPEGParser; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    // Allocates the prefetch buffer (4 MiB, growing on demand up to 64 MiB)
    // and initialises the CTX monitor.
    MxPEGParser();
    // Destroys the stream source and the frame receiver (and with them the
    // chain behind the receiver), then disposes of the monitor.
    ~MxPEGParser() override;
    MxPEGParser(const MxPEGParser&) = delete;
    MxPEGParser& operator=(const MxPEGParser&) = delete;

    // IComponent
    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    // IProcessesStream
    // Takes ownership of `source`. Terminal failure "stream source is already
    // set!" once activated or when a source is set.
    void setStreamSource(IStreamSource* source) override;
    // Reads one portion of at most maxBytes bytes from the source and parses
    // it; returns how many were read (0 at the end of the stream, after which
    // the parser stays usable). It waits only as long as the source has no
    // byte at all: a frame whose bytes are here is complete on return.
    int processStream(int maxBytes) override;
    bool isStreamActive() override;

    // ISendsUndecodedMxPEGFrames
    // Takes ownership of `receiver`. Terminal failure "frame receiver is
    // already set!" once activated or when a receiver is set.
    void setFrameReceiver(IUndecodedMxPEGFrameReceiver* receiver) override;
    // Under the CTX monitor: the text, which is emptied.
    std::string takeCtxText() override;

    // IErrorState
    bool errorState() override;
    void setErrorState() override;

    // For tools that parse a whole file, after its last processStream: a
    // frame still open is dropped (the observer hears why).
    void finishStream();
    // Where frames start, end and are dropped (not owned; null for none).
    // Set before the first processStream; its calls run on the parsing
    // thread.
    void setObserver(MxPEGParserCore::Observer* observer) { m_core.setObserver(observer); }

private:
    // Activation: terminal failure "no stream source configured!" or "no
    // frame receiver configured!" (leaving the parser not activated).
    void activateIfNeeded();

    // The CTX text and the host monitor that guards it; the only state
    // shared with another thread.
    class CtxStore : public MxPEGParserCore::CtxTextSink {
    public:
        CtxStore();
        ~CtxStore() override;
        CtxStore(const CtxStore&) = delete;
        CtxStore& operator=(const CtxStore&) = delete;
        void replaceCtxText(std::string text) override;
        std::string take();

    private:
        // Enters the monitor for its lifetime, also when an exception leaves.
        class Lock;
        VMonitor m_monitor;
        std::string m_text; // guarded by m_monitor
    };

    IStreamSource* m_source = nullptr;                  // owned
    IUndecodedMxPEGFrameReceiver* m_receiver = nullptr; // owned
    bool m_activated = false;
    // State machine, prefetch buffer, frame descriptor and error flag; it
    // refers to m_receiver and m_ctx without owning them.
    MxPEGParserCore m_core;
    CtxStore m_ctx;
};

} // namespace mx
