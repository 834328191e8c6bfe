// libFuzzer harness for the plug-in's camera file reader: the input is
// VdmHalden.ini, read by Plug as a host application triggers it, then every
// device the file gives is read through the interface table, UpdateDevices
// runs once more and the plug-in is unplugged.
//
// Checked, beyond ASan and UBSan (which see the module too): when Plug
// succeeds, no more devices than sections, every device answers its id,
// display name, make and properties, a second UpdateDevices changes nothing
// and Unplug succeeds; when it fails (a file the reader refuses), no device
// was announced and the host's unplug still cleans up.
#include "FuzzPluginHost.h"

#include <string_view>

namespace {

fuzzhost::PluginHost& host() {
    static fuzzhost::PluginHost instance;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) {
        return 0;
    }
    const std::string ini(reinterpret_cast<const char*>(data), size);
    fuzzhost::PluginHost& h = host();
    if (h.plug(ini) < 0) {
        fuzzhost::require(h.devices().empty());
        h.unplug();
        return 0;
    }
    std::size_t sections = 0;
    for (const char c : ini) {
        sections += c == '[' ? 1 : 0;
    }
    fuzzhost::require(h.devices().size() <= sections);
    for (VDeviceHandle device : h.devices()) {
        h.readDevice(device);
    }
    const std::uint64_t before = h.notifications();
    fuzzhost::require(h.dm().UpdateDevices() >= 0);
    fuzzhost::require(h.notifications() == before);
    fuzzhost::require(h.unplug() >= 0);
    return 0;
}
