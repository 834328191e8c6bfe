#pragma once

// A tiny stream walker, written apart from the writer: it finds frames and
// their segments the way an MxPEG reader sees them (text before the first
// SOI skipped, length-prefixed segments, scan data up to FF D9 with FF 00
// stuffing), so that tests check byte layout rather than the writer's intent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace writertest {

struct Segment {
    std::uint8_t marker = 0;
    std::vector<std::uint8_t> payload; // without marker and length bytes
};

struct ScannedFrame {
    std::vector<Segment> header;    // SOI .. SOS, in stream order (SOI has no payload)
    std::vector<std::uint8_t> scan; // entropy-coded bytes, still stuffed, without EOI
    std::vector<Segment> trailer;   // segments after EOI, before the next SOI

    // Payload of the first header segment with this marker whose payload
    // begins with prefix.
    std::optional<std::vector<std::uint8_t>> find(std::uint8_t marker,
                                                  const std::string& prefix = "") const {
        for (const auto& s : header) {
            if (s.marker == marker && s.payload.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), s.payload.begin())) {
                return s.payload;
            }
        }
        return std::nullopt;
    }
    int count(std::uint8_t marker) const {
        int n = 0;
        for (const auto& s : header) {
            n += s.marker == marker ? 1 : 0;
        }
        return n;
    }
};

struct ScannedStream {
    bool ok = true;
    std::string error;
    std::string head; // bytes before the first SOI
    std::vector<ScannedFrame> frames;
};

inline ScannedStream scanStream(std::span<const std::uint8_t> bytes) {
    ScannedStream result;
    std::size_t pos = 0;
    auto fail = [&](const std::string& why) {
        result.ok = false;
        result.error = why + " at offset " + std::to_string(pos);
        return result;
    };
    while (pos + 1 < bytes.size() && !(bytes[pos] == 0xFF && bytes[pos + 1] == 0xD8)) {
        result.head.push_back(static_cast<char>(bytes[pos++]));
    }
    bool inTrailer = false;
    while (pos < bytes.size()) {
        if (pos + 1 >= bytes.size() || bytes[pos] != 0xFF) {
            return fail("expected a marker");
        }
        const std::uint8_t marker = bytes[pos + 1];
        pos += 2;
        if (marker == 0xD8) {
            result.frames.emplace_back();
            result.frames.back().header.push_back({marker, {}});
            inTrailer = false;
            continue;
        }
        if (result.frames.empty() || marker == 0xD9 || marker == 0xFF) {
            return fail("marker outside a frame or stray EOI");
        }
        if (pos + 2 > bytes.size()) {
            return fail("truncated length");
        }
        const std::size_t length = static_cast<std::size_t>(bytes[pos]) << 8 | bytes[pos + 1];
        if (length < 2 || pos + length > bytes.size()) {
            return fail("bad segment length");
        }
        Segment segment{marker,
                        {bytes.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + length)}};
        pos += length;
        ScannedFrame& frame = result.frames.back();
        if (inTrailer) {
            frame.trailer.push_back(std::move(segment));
            continue;
        }
        frame.header.push_back(std::move(segment));
        if (marker != 0xDA) {
            continue;
        }
        // Scan data: up to FF D9; FF 00 is a stuffed data byte; other FF xx is an error.
        for (;;) {
            if (pos + 1 >= bytes.size()) {
                return fail("scan without EOI");
            }
            if (bytes[pos] != 0xFF) {
                frame.scan.push_back(bytes[pos++]);
            } else if (bytes[pos + 1] == 0x00) {
                frame.scan.push_back(0xFF);
                frame.scan.push_back(0x00);
                pos += 2;
            } else if (bytes[pos + 1] == 0xD9) {
                pos += 2;
                break;
            } else {
                return fail("marker inside scan data");
            }
        }
        inTrailer = true;
    }
    return result;
}

} // namespace writertest
