// mxpeg devices: plugs the VdmHalden plug-in with a camera file and lists
// the devices it makes, as a host application sees them.

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <hostapp/PluginHost.h>

#include "Commands.h"

namespace mxpegcli {

const CommandDefinition& devicesDefinition() {
    static const CommandDefinition definition{
        "devices",
        "--config DIR",
        "list the cameras of a camera file as the plug-in offers them",
        "Loads the VdmHalden plug-in through the host layer, plugs it with\n"
        "DIR/VdmHalden.ini and lists every device it announces, in its order: the\n"
        "id, then the display name, the make and each device property, read\n"
        "through the property's getter as a host reads it. A section that the\n"
        "plug-in drops (not named \"Camera\", or without an \"Ip\") shows no device.",
        {
            {"config", 0, true, "DIR", "directory holding VdmHalden.ini (required)"},
        }};
    return definition;
}

int runDevices(const Arguments& arguments) {
    if (!arguments.operands().empty()) {
        throw UsageError("unexpected operand '" + arguments.operands()[0] + "'");
    }
    const auto directory = arguments.value("config");
    if (!directory || directory->empty()) {
        throw UsageError("no camera file: --config DIR is required");
    }
    const std::filesystem::path file = std::filesystem::path(*directory) / "VdmHalden.ini";
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(file, ignored)) {
        throw RuntimeError(file.string() + ": no such file");
    }
    const hostapp::PluginHost host(*directory);
    for (VDeviceHandle device : host.devices()) {
        const hostapp::DeviceDescription d = host.describe(device);
        std::cout << d.id << "\n";
        std::cout << "  display name  " << d.displayName << "\n";
        std::cout << "  make          " << d.make << "\n";
        for (const hostapp::DeviceProperty& p : d.properties) {
            std::string key = p.key;
            key.resize(std::max<std::size_t>(key.size() + 2, 14), ' ');
            std::cout << "  " << key << p.value << "\n";
        }
    }
    if (!arguments.quiet()) {
        const std::size_t n = host.devices().size();
        std::cout << file.string() << ": " << (n == 0 ? "no" : std::to_string(n))
                  << (n == 1 ? " camera" : " cameras") << "\n";
    }
    return kExitSuccess;
}

} // namespace mxpegcli
