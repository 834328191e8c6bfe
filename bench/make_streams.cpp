// Writes the streams that compare.sh decodes: the stream writer's textured
// scene (seed 2026), Y22U11V11 at quality 80, as
//   DIR/full-WxH.mxg     every frame full, each with its own tables, so that
//                        every frame is a JPEG file as it stands;
//   DIR/partial-WxH.mxg  the same pictures, frame 0 full and every later
//                        frame coding a random SHARE of the tiles.
//
//   make_streams DIR WIDTH HEIGHT FRAMES [SHARE]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

namespace {

constexpr int kQuality = 80;

// Succeeds only if every byte was accepted and the close worked as well. Buffered bytes may reach
// the disk only in fclose, so its result counts too; it stands first in the return expression so
// that the file is closed even after a short write.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: make_streams DIR WIDTH HEIGHT FRAMES [SHARE]\n");
        return 2;
    }
    const std::string directory = argv[1];
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int frames = std::atoi(argv[4]);
    const double share = argc == 6 ? std::atof(argv[5]) : 0.10;
    // atoi and atof give 0 for text such as "abc", and these limits refuse 0 for each of the four
    // values.
    if (width < 16 || height < 16 || width > 8192 || height > 8192 || frames < 1 ||
        frames > 100000 || share <= 0 || share > 1) {
        std::fprintf(stderr, "make_streams: size, frame count or share out of range\n");
        return 2;
    }
    mxpegwriter::SceneGenerator scene(width, height, 2026);
    mxpegwriter::WriterConfig config;
    config.width = width;
    config.height = height;
    config.quality = kQuality;
    config.tablesInEveryFrame = true;

    config.partial = false;
    mxpegwriter::StreamWriter full(config);
    config.partial = true;
    mxpegwriter::StreamWriter partial(config);
    const int tiles = partial.tilesX() * partial.tilesY();
    // The fixed seed makes repeated runs with the same arguments and standard library choose the
    // same tiles.
    std::mt19937 rng(7);
    std::bernoulli_distribution pick(share);

    std::vector<std::uint8_t> fullStream;
    std::vector<std::uint8_t> partialStream;
    long coded = 0;
    for (int i = 0; i < frames; ++i) {
        const mxpegwriter::RgbImage picture = scene.frame(i);
        const std::vector<std::uint8_t> fullFrame = full.encodeFrame(picture);
        fullStream.insert(fullStream.end(), fullFrame.begin(), fullFrame.end());
        mxpegwriter::FrameExtras extras;
        // Frame 0 keeps the default extras and adds nothing to `coded`, which is why the share
        // printed at the end divides by frames - 1.
        if (i > 0) {
            std::vector<int> chosen;
            // Each tile is drawn on its own, so the count varies from frame to frame: with 1200
            // tiles and a share of 0.10 it is about 120, not exactly that. The indices come out
            // ascending and without duplicates.
            for (int t = 0; t < tiles; ++t) {
                if (pick(rng)) {
                    chosen.push_back(t);
                }
            }
            coded += static_cast<long>(chosen.size());
            extras.tiles = std::move(chosen);
        }
        const std::vector<std::uint8_t> partialFrame = partial.encodeFrame(picture, extras);
        partialStream.insert(partialStream.end(), partialFrame.begin(), partialFrame.end());
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (!writeFile(directory + "/full-" + size + ".mxg", fullStream) ||
        !writeFile(directory + "/partial-" + size + ".mxg", partialStream)) {
        return 1;
    }
    // The share really drawn, not the one asked for: 1260 tiles coded over 11 frames of 1200 tiles
    // give 1260 / (1200 * 10) = 10.5 %. A single frame has no partial successor, and the fixed 1.0
    // avoids dividing by zero.
    const double measured =
        frames > 1 ? static_cast<double>(coded) / (static_cast<double>(tiles) * (frames - 1)) : 1.0;
    std::printf("%s: %d frames; partial frames code %.1f %% of the tiles\n", size.c_str(), frames,
                100.0 * measured);
    return 0;
}
