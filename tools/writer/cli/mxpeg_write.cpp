// mxpeg-write: writes a synthetic scene as an MxPEG stream file.
//
//   mxpeg-write [--size WxH] [--mode 420|422] [--quality Q] [--frames N]
//               [--seed S] [--objects K] [--full-interval N] [--no-partial]
//               [--http] [--canvas PREFIX] OUTPUT
//
// --canvas writes PREFIX<frame>.jpg, the picture a correct decoder shows
// after each frame. A summary line per frame goes to standard error.

#include "mxpegwriter/SceneGenerator.h"
#include "mxpegwriter/StreamWriter.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Replaces the file or adds to its end, opening it anew on each call. With no bytes and append
// false it leaves an empty file. A failed open is noticed by the test after the write, because the
// stream is then already in a failed state.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, bool append) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Returns the exit status, so that main() can print the usage and leave in one statement.
int usage() {
    std::cerr << "usage: mxpeg-write [--size WxH] [--mode 420|422] [--quality Q] [--frames N]\n"
                 "                   [--seed S] [--objects K] [--full-interval N] [--no-partial]\n"
                 "                   [--http] [--canvas PREFIX] OUTPUT\n";
    return 2;
}

} // namespace

// Reads the options, then writes the file frame by frame. The exit status is 0 on success, 2 for
// wrong usage and 1 for an exception, which includes a missing or unreadable option value.
int main(int argc, char** argv) {
    mxpegwriter::WriterConfig config;
    mxpegwriter::SceneOptions scene;
    int frames = 10;
    std::uint64_t seed = 1;
    bool http = false;
    std::string canvasPrefix;
    std::string output;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Steps i onto the value, so the loop does not take it for an option of its own. The
            // next argument is used whatever it looks like, even with a leading '-'.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument(arg + " needs a value");
                }
                return argv[++i];
            };
            if (arg == "--size") {
                const std::string v = value();
                // For "640x480" x is 3, which gives width 640 and height 480. A missing 'x' shows
                // the usage, while a missing number makes std::stoi throw and ends with status 1.
                const auto x = v.find('x');
                if (x == std::string::npos) {
                    return usage();
                }
                config.width = std::stoi(v.substr(0, x));
                config.height = std::stoi(v.substr(x + 1));
            } else if (arg == "--mode") {
                const std::string v = value();
                if (v != "420" && v != "422") {
                    return usage();
                }
                config.mode = v == "422" ? mxpegwriter::SamplingMode::Y21U11V11
                                         : mxpegwriter::SamplingMode::Y22U11V11;
            } else if (arg == "--quality") {
                config.quality = std::stoi(value());
            } else if (arg == "--frames") {
                frames = std::stoi(value());
            } else if (arg == "--seed") {
                seed = std::stoull(value());
            } else if (arg == "--objects") {
                scene.objectCount = std::stoi(value());
            } else if (arg == "--full-interval") {
                config.fullFrameInterval = std::stoi(value());
            } else if (arg == "--no-partial") {
                config.partial = false;
            } else if (arg == "--http") {
                http = true;
            } else if (arg == "--canvas") {
                canvasPrefix = value();
            } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
                output = arg;
            } else {
                return usage();
            }
        }
        if (output.empty()) {
            return usage();
        }
        // Built only after the whole command line is read, so the order of options does not
        // matter. The generator gets the writer's width and height, so scene and stream agree in
        // size.
        mxpegwriter::StreamWriter writer(config);
        const mxpegwriter::SceneGenerator generator(config.width, config.height, seed, scene);
        // Truncates what an earlier run left, since the frames below are only appended. With
        // --frames 0 the file holds just the HTTP head, or nothing.
        writeFile(output, http ? writer.httpHead() : std::vector<std::uint8_t>{}, false);
        for (int f = 0; f < frames; ++f) {
            mxpegwriter::FrameExtras extras;
            extras.ctxLines = {"frame=" + std::to_string(f)};
            // The cast comes before the multiplication to make it 64 bits wide; in 32 bits the
            // product would wrap from frame 107375 on. Frame 3 gives 120000.
            extras.mxf = mxpegwriter::MxfValues{static_cast<std::uint64_t>(f) * 40000U,
                                                static_cast<std::uint32_t>(f)};
            // Must come before canvasJpeg() and lastCodedTiles() in this pass, which report on the
            // frame encoded last.
            const auto bytes = writer.encodeFrame(generator.frame(f), extras);
            writeFile(output, bytes, true);
            if (!canvasPrefix.empty()) {
                writeFile(canvasPrefix + std::to_string(f) + ".jpg", writer.canvasJpeg(), false);
            }
            std::cerr << "frame " << f << ": " << bytes.size() << " bytes, "
                      << writer.lastCodedTiles().size() << " of "
                      << writer.tilesX() * writer.tilesY() << " tiles\n";
        }
    } catch (const std::exception& e) {
        // Frames appended before the failure stay in the output file.
        std::cerr << "mxpeg-write: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
