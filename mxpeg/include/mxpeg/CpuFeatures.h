// The processor features that the decoding kernels may use, detected once
// per process, and the one switch that narrows them: the environment
// variable MXPEG_CPU_MASK, a number (decimal, or hexadecimal with 0x) whose
// bits are ANDed with what the processor has. MXPEG_CPU_MASK=0 runs the
// plain kernels only, which is how their portable forms are tested end to
// end on machines with SIMD. Every kernel that picks a form at run time asks
// cpuFeatures(); the forms themselves only check cpuFeaturesDetected(),
// because running them where the processor lacks them would be a fault.
#pragma once

#include <optional>

namespace mx {

enum CpuFeature : unsigned {
    kCpuSse2 = 1u << 0,
    kCpuSsse3 = 1u << 1,
    kCpuAvx2 = 1u << 2,
};

// What the processor has, whatever the mask says.
unsigned cpuFeaturesDetected();

// What the kernels may use: the detected features ANDed with MXPEG_CPU_MASK
// (all of them when the variable is unset or not a number).
unsigned cpuFeatures();

inline bool cpuHas(unsigned features) {
    return (cpuFeatures() & features) == features;
}

// The value of MXPEG_CPU_MASK as a mask, or none when `text` is null or not
// a whole number that fits in 32 bits.
std::optional<unsigned> parseCpuMask(const char* text);

} // namespace mx
