// Byte-level builders for MxPEG test streams and a receiver that records
// every call it gets, with the bytes it is handed, as one line of text.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>

namespace parsertest {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const std::uint8_t* data, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// FNV-1a, for logs of large frames.
inline std::uint64_t fingerprint(const std::uint8_t* data, std::size_t count) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < count; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h;
}

struct SofComponent {
    int id;       // 1-based
    int sampling; // horizontal << 4 | vertical
    int quantTable;
};

struct SosComponent {
    int id;     // 1-based
    int tables; // dc << 4 | ac
};

// Appends markers and segments; every segment gets its big-endian length.
class StreamBuilder {
public:
    Bytes bytes;

    StreamBuilder& raw(std::initializer_list<int> values) {
        for (int v : values) {
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
        return *this;
    }
    StreamBuilder& raw(const Bytes& values) {
        bytes.insert(bytes.end(), values.begin(), values.end());
        return *this;
    }
    StreamBuilder& text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    StreamBuilder& soi() { return raw({0xFF, 0xD8}); }
    StreamBuilder& eoi() { return raw({0xFF, 0xD9}); }
    // The next frame's start-of-image marker and one byte after it: the work
    // of a marker, which hands on the previous frame, runs only once the
    // stream goes on behind it.
    StreamBuilder& nextSoi() { return raw({0xFF, 0xD8, 0x00}); }

    // 0xFF code, length (payload + 2), payload.
    StreamBuilder& segment(int code, const Bytes& payload) {
        const std::size_t length = payload.size() + 2;
        raw({0xFF, code, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF)});
        return raw(payload);
    }
    // A segment whose length field says `length`, whatever follows.
    StreamBuilder& segmentWithLength(int code, int length, const Bytes& payload) {
        raw({0xFF, code, length >> 8, length & 0xFF});
        return raw(payload);
    }

    static Bytes quantTable(int idByte, int seed) {
        Bytes t{static_cast<std::uint8_t>(idByte)};
        for (int i = 0; i < 64; ++i) {
            t.push_back(static_cast<std::uint8_t>(seed + i));
        }
        return t;
    }
    StreamBuilder& dqt(std::initializer_list<int> idBytes) {
        Bytes payload;
        int seed = 1;
        for (int id : idBytes) {
            const Bytes t = quantTable(id, seed);
            payload.insert(payload.end(), t.begin(), t.end());
            seed += 7;
        }
        return segment(0xDB, payload);
    }

    // One DHT table: class/id byte, 16 counts, the symbols (as many as the
    // counts add up to, unless `symbols` is given shorter on purpose).
    static Bytes huffmanTable(int classAndId, const std::vector<int>& counts, int symbolSeed) {
        Bytes t{static_cast<std::uint8_t>(classAndId)};
        int total = 0;
        for (int i = 0; i < 16; ++i) {
            const int c =
                i < static_cast<int>(counts.size()) ? counts[static_cast<std::size_t>(i)] : 0;
            t.push_back(static_cast<std::uint8_t>(c));
            total += c;
        }
        for (int i = 0; i < total; ++i) {
            t.push_back(static_cast<std::uint8_t>(symbolSeed + i));
        }
        return t;
    }
    StreamBuilder& dht(const std::vector<Bytes>& tables) {
        Bytes payload;
        for (const Bytes& t : tables) {
            payload.insert(payload.end(), t.begin(), t.end());
        }
        return segment(0xC4, payload);
    }

    StreamBuilder& sof0(int width, int height, const std::vector<SofComponent>& components) {
        Bytes p{8,
                static_cast<std::uint8_t>(height >> 8),
                static_cast<std::uint8_t>(height),
                static_cast<std::uint8_t>(width >> 8),
                static_cast<std::uint8_t>(width),
                static_cast<std::uint8_t>(components.size())};
        for (const SofComponent& c : components) {
            p.push_back(static_cast<std::uint8_t>(c.id));
            p.push_back(static_cast<std::uint8_t>(c.sampling));
            p.push_back(static_cast<std::uint8_t>(c.quantTable));
        }
        return segment(0xC0, p);
    }
    StreamBuilder& sof0Yuv420(int width, int height) {
        return sof0(width, height, {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}});
    }

    // Scan header (with its three trailing bytes, which the parser skips), then the
    // scan bytes with each 0xFF stuffed, then the end-of-image marker.
    StreamBuilder& sos(const std::vector<SosComponent>& components) {
        Bytes p{static_cast<std::uint8_t>(components.size())};
        for (const SosComponent& c : components) {
            p.push_back(static_cast<std::uint8_t>(c.id));
            p.push_back(static_cast<std::uint8_t>(c.tables));
        }
        p.insert(p.end(), {0x00, 0x3F, 0x00});
        return segment(0xDA, p);
    }
    StreamBuilder& sosYuv() { return sos({{1, 0x00}, {2, 0x11}, {3, 0x11}}); }
    StreamBuilder& scanBytes(const Bytes& data) {
        for (std::uint8_t b : data) {
            bytes.push_back(b);
            if (b == 0xFF) {
                bytes.push_back(0x00);
            }
        }
        return *this;
    }
    StreamBuilder& scan(const Bytes& data) { return sosYuv().scanBytes(data).eoi(); }

    StreamBuilder& comment(const Bytes& payload) { return segment(0xFE, payload); }
    StreamBuilder& comment(const std::string& payload) {
        return comment(Bytes(payload.begin(), payload.end()));
    }
    StreamBuilder& textComment(const std::string& lines) { return comment("#:M1IMG" + lines); }

    static void putLE(Bytes& out, std::size_t at, std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // "MXF": stamp at bytes 8..15, number at 20..23, 24 bytes in all.
    static Bytes mxfPayload(std::uint64_t stamp, std::uint32_t number) {
        Bytes p(24, 0xEE);
        p[0] = 'M';
        p[1] = 'X';
        p[2] = 'F';
        putLE(p, 8, stamp, 8);
        putLE(p, 20, number, 4);
        return p;
    }
    StreamBuilder& mxf(std::uint64_t stamp, std::uint32_t number) {
        return comment(mxfPayload(stamp, number));
    }
    // "MXM": 9 bytes we do not read, then the bitmask from byte 12.
    StreamBuilder& mxm(const Bytes& bitmask) {
        Bytes p{'M', 'X', 'M', 0, 1, 2, 3, 4, 5, 6, 7, 8};
        p.insert(p.end(), bitmask.begin(), bitmask.end());
        return comment(p);
    }
    // APP13: number (4 bytes LE), stamp (8 bytes LE), data.
    static Bytes audioPayload(std::uint32_t number, std::uint64_t stamp, const Bytes& data) {
        Bytes p(12, 0);
        putLE(p, 0, number, 4);
        putLE(p, 4, stamp, 8);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
    StreamBuilder& audio(std::uint32_t number, std::uint64_t stamp, const Bytes& data) {
        return segment(0xED, audioPayload(number, stamp, data));
    }

    // A complete frame of the usual shape: SOI, tables, geometry, bitmask,
    // scan. `seed` varies the scan bytes (which include 0xFF bytes).
    StreamBuilder& frame(int seed, int scanSize = 40) {
        soi();
        dqt({0x00, 0x01});
        dht({huffmanTable(0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1}, 0),
             huffmanTable(0x10, {0, 2, 1, 3, 3, 2}, 0x20)});
        sof0Yuv420(64, 32);
        mxm({0xA5, static_cast<std::uint8_t>(seed)});
        mxf(0x1122334455667700ull + static_cast<std::uint64_t>(seed),
            1000u + static_cast<std::uint32_t>(seed));
        Bytes data;
        for (int i = 0; i < scanSize; ++i) {
            data.push_back(static_cast<std::uint8_t>(i % 7 == 3 ? 0xFF : seed * 31 + i));
        }
        return scan(data);
    }
};

// A scan of `size` bytes, every seventh one a data byte 0xFF.
inline Bytes scanPattern(int seed, int size) {
    Bytes data;
    for (int i = 0; i < size; ++i) {
        data.push_back(static_cast<std::uint8_t>(i % 7 == 3 ? 0xFF : seed * 31 + i));
    }
    return data;
}

// Logs every call as a line; byte arguments are logged in full (or as a
// fingerprint beyond `fullBytesLimit`). Pointers are logged as offsets from
// the frame start or as content, never as addresses, so that logs of the
// same stream fed in different portions compare equal.
class RecordingReceiver : public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    std::vector<std::string> log;
    std::size_t fullBytesLimit = 4096;
    int errorCalls = 0;
    int frames = 0;
    bool errorFlag = false;
    // The descriptors handed on, copied (their pointers are valid only
    // during the call; the copies keep the field values).
    std::vector<mxmUndecodedMxPEGFrameDescriptor> descriptors;
    // The frames' bytes, copied during the call.
    std::vector<Bytes> frameBytes;
    std::vector<Bytes> bitmasks;
    std::vector<Bytes> audioData;

    std::string bytesText(const std::uint8_t* data, std::size_t count) const {
        if (data == nullptr) {
            return "null";
        }
        if (count <= fullBytesLimit) {
            return hex(data, count);
        }
        return "#" + std::to_string(count) + ":" + std::to_string(fingerprint(data, count));
    }

    void setQuantizationTable(int tableId, const std::uint8_t* entries) override {
        log.push_back("Q " + std::to_string(tableId) + " " + hex(entries, 64));
    }
    void setHuffmanTable(const mxmHuffmanTableId& tableId,
                         const std::uint8_t* countsAndSymbols) override {
        std::size_t total = 0;
        for (int i = 0; i < 16; ++i) {
            total += countsAndSymbols[i];
        }
        log.push_back("H " + std::to_string(tableId.tableClass()) + "/" +
                      std::to_string(tableId.tableId()) + " " + hex(countsAndSymbols, 16 + total));
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& f) override {
        ++frames;
        descriptors.push_back(f);
        std::string line =
            "F " + std::to_string(f.width()) + "x" + std::to_string(f.height()) + " tiles " +
            std::to_string(f.tilesX()) + "x" + std::to_string(f.tilesY()) + " mode " +
            std::to_string(f.samplingMode()) + " comps " + std::to_string(f.componentCount());
        for (int i = 0; i < f.componentCount(); ++i) {
            const auto& c = f.component(i);
            line += " [" + std::to_string(c.horizontalSampling) + "," +
                    std::to_string(c.verticalSampling) + "," + std::to_string(c.quantizationTable) +
                    "," + std::to_string(c.dcHuffmanTable) + "," +
                    std::to_string(c.acHuffmanTable) + "]";
        }
        line += " frame " + bytesText(f.frameData(), f.frameLength());
        line += " scan@";
        line += f.scanData() == nullptr || f.frameData() == nullptr
                    ? std::string("null")
                    : std::to_string(f.scanData() - f.frameData());
        line += " len " + std::to_string(f.scanLength());
        line += " mask " + bytesText(f.tileBitmask(), f.tileBitmaskLength());
        line += " mxf " + (f.mxfStampValid() ? std::to_string(f.mxfStamp()) : std::string("-")) +
                "/" + (f.mxfNumberValid() ? std::to_string(f.mxfNumber()) : std::string("-"));
        log.push_back(line);
        frameBytes.emplace_back(f.frameData(), f.frameData() + f.frameLength());
        bitmasks.emplace_back(f.tileBitmask(), f.tileBitmask() + f.tileBitmaskLength());
    }
    void processAudioBlock(const mxmAudioBlockInfo& info, const std::uint8_t* data) override {
        log.push_back("A " + std::to_string(info.stamp()) + " " + std::to_string(info.number()) +
                      " " + std::to_string(info.size()) + " " + bytesText(data, info.size()));
        audioData.emplace_back(data, data + info.size());
    }
    bool errorState() override { return errorFlag; }
    void setErrorState() override {
        ++errorCalls;
        errorFlag = true;
        log.push_back("E");
    }
};

} // namespace parsertest
