/*
 * Probes the processor once and caches the feature bits, raw and narrowed by the MXPEG_CPU_MASK
 * environment variable, which can hide features but not add them.
 */
#include <mxpeg/CpuFeatures.h>

#include <cerrno>
#include <cstdlib>

namespace mx {

namespace {

unsigned detect() {
    unsigned features = 0;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2"))
        features |= kCpuSse2;
    if (__builtin_cpu_supports("ssse3"))
        features |= kCpuSsse3;
    if (__builtin_cpu_supports("avx2"))
        features |= kCpuAvx2;
#endif
    return features;
}

} // namespace

unsigned cpuFeaturesDetected() {
    static const unsigned detected = detect();
    return detected;
}

unsigned cpuFeatures() {
    static const unsigned usable = [] {
        const std::optional<unsigned> mask = parseCpuMask(std::getenv("MXPEG_CPU_MASK"));
        // An unset or malformed mask keeps all detected bits.
        return cpuFeaturesDetected() & mask.value_or(~0u);
    }();
    return usable;
}

std::optional<unsigned> parseCpuMask(const char* text) {
    // Digits only (strtoul alone would take a sign or leading blanks).
    if (text == nullptr || *text < '0' || *text > '9')
        return std::nullopt;
    // strtoul leaves errno alone on success, so a stale error would reject good input.
    errno = 0;
    char* end = nullptr;
    // Base 0 also takes hex and octal: "010" gives 8.
    const unsigned long value = std::strtoul(text, &end, 0);
    // Where long has 64 bits, 0x100000000 parses without error and would truncate to 0.
    if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFFul)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

} // namespace mx
