// The camera file at scale: for each count of [Camera] sections, the time
// of Plug (reading the file, one device per camera), of UpdateDevices with
// the file unchanged (every camera matched and kept), of UpdateDevices after
// every camera changed (every device removed and made again) and of Unplug.
// The plug-in is loaded through the host layer as a host loads it; its
// warnings go to a handler that counts them, so printing costs nothing.
//
//     build/default/bench/camera_file_bench 10000 20000 40000 100000
//
// A step that grows linearly takes about 2.5 times as long for 100000
// sections as for 40000; a quadratic one about 6 times.
#include "VCore.h"
#include "VDevices.h"
#include "VHost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long g_added = 0;
long g_removed = 0;
long g_warnings = 0;

VResult added(VDeviceHandle, VHandle, VDeviceContext) {
    ++g_added;
    return 0;
}
VResult removing(VDeviceHandle, VHandle, VDeviceContext) {
    return 0;
}
VResult removed(VDeviceHandle, VHandle, VDeviceContext) {
    ++g_removed;
    return 0;
}
constexpr VDeviceManagerNotifications kNotifications = {nullptr, added, removing, removed};

void countWarning(void*, int32_t, const char*) {
    ++g_warnings;
}

// n cameras, each with its own address and id; `rate` goes into every one,
// so that another rate changes every camera.
void writeFile(const std::filesystem::path& file, long n, int rate) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (long i = 0; i < n; ++i) {
        out << "[Camera]\nIp = 10." << (i >> 16) << '.' << ((i >> 8) & 255) << '.' << (i & 255)
            << "\nId = cam-" << i << "\nFrameRate = " << rate << "\n";
    }
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

bool check(VResult r, const char* what) {
    if (r < 0) {
        std::fprintf(stderr, "camera_file_bench: %s: %d %s\n", what, static_cast<int>(r),
                     VErrorGetLastMessageA());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i) {
        counts.push_back(std::strtol(argv[i], nullptr, 10));
    }
    if (counts.empty()) {
        counts = {10000, 20000, 40000, 100000};
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "camera-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path directory = pattern;
    const std::filesystem::path file = directory / "VdmHalden.ini";
    VReportSetHandler(countWarning, nullptr);
    std::printf("%9s %9s %10s %16s %15s %9s\n", "sections", "devices", "Plug s", "Update same s",
                "Update all s", "Unplug s");
    int status = 0;
    for (const long n : counts) {
        writeFile(file, n, 12);
        VHandle plugin = nullptr;
        VHandle path = nullptr;
        const void* table = nullptr;
        g_added = g_removed = g_warnings = 0;
        if (!check(VHostPluginLoad(VDMHALDEN_PATH, nullptr, &plugin), "load") ||
            !check(VHostPluginInit(plugin), "init") ||
            !check(VStringCreateFromStrOrCharsA(directory.c_str(), -1, &path), "directory")) {
            return 1;
        }
        auto start = Clock::now();
        if (!check(VHostPluginPlug(plugin, path, V_DEVICE_MANAGER_INTERFACE_VERSION, 0,
                                   &kNotifications),
                   "plug") ||
            !check(VHostPluginGetInterface(plugin, &table), "interface")) {
            return 1;
        }
        const double plug = seconds(start);
        const long devices = g_added;
        const auto* dm = static_cast<const VDeviceManagerInterface*>(table);
        start = Clock::now();
        status |= check(dm->UpdateDevices(), "update, file unchanged") ? 0 : 1;
        const double same = seconds(start);
        const bool kept = g_added == devices && g_removed == 0;
        writeFile(file, n, 13);
        start = Clock::now();
        status |= check(dm->UpdateDevices(), "update, every camera changed") ? 0 : 1;
        const double all = seconds(start);
        const bool replaced = g_added == 2 * devices && g_removed == devices;
        start = Clock::now();
        status |= check(VHostPluginUnplug(plugin), "unplug") ? 0 : 1;
        const double unplug = seconds(start);
        std::printf("%9ld %9ld %10.3f %16.3f %15.3f %9.3f%s\n", n, devices, plug, same, all, unplug,
                    kept && replaced ? "" : "  (unexpected device changes)");
        if (g_warnings != 0) {
            std::printf("          %ld warnings\n", g_warnings);
        }
        VObjectUnref(path);
        VHostPluginUnload(plugin);
        VObjectUnref(plugin);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return status;
}
