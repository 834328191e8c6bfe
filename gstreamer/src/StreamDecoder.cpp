#include "StreamDecoder.h"

#include <mutex>

#include <mx/Framework.h>
#include <mxm/mxm.h>
#include <mxpeg/IKeepsSegments.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGParser.h>
#include <mxpeg/IMxPEGRawFrameDumper.h>
#include <mxpeg/IMxPEGScanDecoder.h>
#include <mxpeg/IRecyclesSegments.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/StaticComponentList.h>
#include <mxpeg/StreamInterfaces.h>

namespace gsthalden {

namespace {

// What a capture's decoding thread asks of the parser per call.
constexpr int kProcessBytes = 2048;

// The framework is one per process and neither it nor the components'
// handles are made for several threads: it lives while some decoder does,
// and chains are built and torn down under this lock. Decoding itself runs
// on each element's own streaming thread.
std::mutex frameworkMutex;
int frameworkUsers = 0;
mx::Framework* framework = nullptr;

void acquireFramework() {
    if (frameworkUsers++ == 0) {
        try {
            framework = new mx::Framework(mxStaticComponentList());
        } catch (...) {
            frameworkUsers = 0;
            throw;
        }
    }
}

void releaseFramework() {
    if (--frameworkUsers == 0) {
        delete framework;
        framework = nullptr;
    }
}

template <class Interface>
std::unique_ptr<Interface> create(const char* capability) {
    mx::IComponent* component = mx::Framework::newComponent(capability, "", 0);
    auto* result = dynamic_cast<Interface*>(component);
    if (result == nullptr) {
        delete component;
        throw DecodeError(std::string("the component framework delivered no ") + capability);
    }
    return std::unique_ptr<Interface>(result);
}

} // namespace

struct StreamDecoder::Chain {
    mxm::smart<mx::IMxPEGParser> parser;       // owns everything below
    mx::IStreamSourceMemory* source = nullptr; // owned by the parser
    mx::IMemoryWriter* writer = nullptr;       // owned by the dumper
    mx::IRecyclesSegments* recycler = nullptr; // the writer, when it takes buffers back
    std::uint64_t appended = 0;
    std::uint64_t parsed = 0;
};

StreamDecoder::StreamDecoder(Colour colour) : m_chain(std::make_unique<Chain>()) {
    const std::lock_guard<std::mutex> lock(frameworkMutex);
    acquireFramework();
    try {
        // Held here until their owners take them, so that a failed request
        // frees the ones made before it.
        auto source = create<mx::IStreamSourceMemory>("IStreamSourceMemory");
        auto writer = create<mx::IMemoryWriter>("IMemoryWriter");
        auto dumper = create<mx::IMxPEGRawFrameDumper>("IMxPEGRawFrameDumper");
        auto decoder = create<mx::IMxPEGScanDecoder>("IMxPEGScanDecoder");
        {
            const mxm::smart<mx::IComponent> component =
                mx::Framework::getComponent("IMxPEGParser", "");
            m_chain->parser = mxm::smart<mx::IMxPEGParser>(component);
        }
        if (!m_chain->parser) {
            throw DecodeError("the component framework delivered no IMxPEGParser");
        }
        // Every picture stays until it is fetched, which happens after each
        // call of the parser.
        if (auto* keeps = dynamic_cast<mx::IKeepsSegments*>(writer.get())) {
            keeps->setKeptSegments(0);
        }
        writer->setQueueMode(true);
        writer->setNonBlockingTake(true, 1);
        m_chain->writer = writer.get();
        m_chain->recycler = dynamic_cast<mx::IRecyclesSegments*>(writer.get());
        dumper->setYuvOutput(false);
        dumper->setSegmentedStreamReceiver(writer.release());
        if (auto* software = dynamic_cast<mx::MxPEGScanDecoderSoftwareOnly*>(decoder.get())) {
            software->setColourFormula(colour == Colour::Jfif ? mx::ColourFormula::Jfif
                                                              : mx::ColourFormula::Camera);
        }
        decoder->setTileReceiver(dumper.release());
        source->setQueueMode(true);
        m_chain->source = source.get();
        m_chain->parser->setStreamSource(source.release());
        m_chain->parser->setFrameReceiver(decoder.release());
    } catch (...) {
        m_chain->parser = mxm::smart<mx::IMxPEGParser>();
        releaseFramework();
        throw;
    }
}

StreamDecoder::~StreamDecoder() {
    const std::lock_guard<std::mutex> lock(frameworkMutex);
    m_chain->parser = mxm::smart<mx::IMxPEGParser>();
    releaseFramework();
}

int StreamDecoder::decode(const std::uint8_t* bytes, std::size_t size,
                          const std::function<void(const DecodedPicture&)>& picture) {
    Chain& chain = *m_chain;
    if (size == 0) {
        return 0;
    }
    chain.source->appendMemoryChunk(bytes, size);
    chain.appended += size;
    int pictures = 0;
    // The source serves what it holds without waiting, so every call reads
    // at least one byte until all is parsed; a call with nothing unread
    // would wait for more.
    while (chain.parsed < chain.appended) {
        const int read = chain.parser->processStream(kProcessBytes);
        if (read <= 0) {
            throw DecodeError("the parser took no more bytes at byte " +
                              std::to_string(chain.parsed));
        }
        chain.parsed += static_cast<std::uint64_t>(read);
        mx::IMemoryWriter::Segment segment;
        // Non-blocking takes: true means nothing is there.
        while (!chain.writer->fetchSegment(segment)) {
            struct GiveBack {
                Chain& chain;
                unsigned char* data;
                std::uint64_t size;
                ~GiveBack() {
                    if (chain.recycler != nullptr) {
                        chain.recycler->recycleSegment(data, size);
                    } else {
                        delete[] data;
                    }
                }
            } const owned{chain, segment.data, segment.size};
            // The dumper closes every segment with its picture's geometry;
            // one that does not hold it whole is no picture.
            if (segment.data == nullptr || segment.width < 1 || segment.height < 1 ||
                segment.bytesPerRow < 3 * segment.width ||
                segment.size < std::uint64_t{segment.bytesPerRow} * segment.height) {
                continue;
            }
            DecodedPicture decoded;
            decoded.rgb = segment.data;
            decoded.width = static_cast<int>(segment.width);
            decoded.height = static_cast<int>(segment.height);
            decoded.bytesPerRow = segment.bytesPerRow;
            decoded.ctx = std::move(segment.text);
            ++pictures;
            picture(decoded);
        }
    }
    return pictures;
}

} // namespace gsthalden
