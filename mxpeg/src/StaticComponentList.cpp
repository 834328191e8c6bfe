#include <mxpeg/StaticComponentList.h>

#include <memory>

#include <mx/IComponentInvoker.h>
#include <mxpeg/DiagnosticsMxPEGTileReceiver.h>
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/MxPEGScanToJPEGConverterSoftwareOnly.h>
#include <mxpeg/StreamMemory.h>

namespace {

// Appends `invoker` as its mxmObject part. The list owns it once add()
// returns; until then the unique_ptr does, so a failing add leaks nothing.
void addInvoker(mxmList& list, std::unique_ptr<mx::IComponentInvoker> invoker) {
    mxmObject* object = dynamic_cast<mxmObject*>(invoker.get());
    list.add(object); // a null object is the list's terminal failure
    invoker.release();
}

} // namespace

mxmList* mxStaticComponentList() {
    auto list = std::make_unique<mxmList>();
    addInvoker(*list, std::make_unique<mx::MemoryWriter::Invoker>());
    addInvoker(*list, std::make_unique<mx::StreamMemory::Invoker>());
    addInvoker(*list, std::make_unique<mx::DiagnosticsMxPEGTileReceiver::Invoker>());
    addInvoker(*list, std::make_unique<mx::MxPEGParser::Invoker>());
    addInvoker(*list, std::make_unique<mx::MxPEGRawFrameDumper::Invoker>());
    addInvoker(*list, std::make_unique<mx::MxPEGScanDecoderSoftwareOnly::Invoker>());
    addInvoker(*list, std::make_unique<mx::MxPEGScanToJPEGConverterSoftwareOnly::Invoker>());
    return list.release();
}
