#pragma once

#include <mxm/mxmList.h>

// The components linked into the module, for the framework to register.
//
// Returns a new list holding one new invoker of each built-in component, in
// registration order: MemoryWriter, StreamMemory, DiagnosticsMxPEGTileReceiver,
// MxPEGParser, MxPEGRawFrameDumper, MxPEGScanDecoderSoftwareOnly,
// MxPEGScanToJPEGConverterSoftwareOnly. The order decides which component a
// request for a shared capability (an interface several components offer)
// delivers: the first registered one. The caller owns the list and its items;
// mx::Framework's constructor takes both over.
mxmList* mxStaticComponentList();
