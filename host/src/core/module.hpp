// Module objects, shared by the module registry (module.cpp) and the host
// application's plug-in path (hostplugin.cpp).
#pragma once

#include "core/internal.hpp"

#include <array>

namespace vhost {

VHOST_INTERNAL extern const TypeInfo kModuleType;
VHOST_INTERNAL extern const TypeInfo kPluginModuleType;

// A module's description. Filled by its creator on one thread before the
// module is handed to the host; after that only `initialized` changes.
class VHOST_INTERNAL ModuleObject : public VObject {
public:
    explicit ModuleObject(const TypeInfo& info) : VObject(info) {}

    uint32_t options = 0;
    const VModuleOfFunction* dependences = nullptr; // static storage of the module
    uint32_t dependenceCount = 0;
    VModuleInitFunction init = nullptr;
    VModuleUninitFunction uninit = nullptr;
    std::array<Ref, 10> texts;         // indexed by VModuleText
    std::array<uint16_t, 4> version{}; // major, minor, build, revision
    std::atomic<bool> initialized{false};

    // Plug-in modules only.
    int32_t priority = 0;
    VPluginPlugFunction plug = nullptr;
    VPluginUnplugFunction unplug = nullptr;
    const VPluginInterfaceVersion* interfaceVersions = nullptr; // static storage of the module
    uint32_t interfaceVersionCount = 0;
};

// The module object of one of the host's own libraries ("VCore", "VMedia",
// "VDevices"): immortal and always initialised.
VHOST_INTERNAL VResult hostLibraryModule(const char* name, VHandle* phModule);

} // namespace vhost
