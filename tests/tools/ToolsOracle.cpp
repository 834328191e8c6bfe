#include "ToolsOracle.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <jpeglib.h>

#include <mxpeg/TileColour.h>

namespace toolstest {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return;
// it jumps back to the setjmp in decodeJpeg, with only libjpeg's C frames
// between. Warnings (level -1) are counted.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int warnings;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo) {
    auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0) {
        ++reinterpret_cast<ErrorManager*>(cinfo->err)->warnings;
    }
}

// Plain data only between setjmp and longjmp.
bool decodeInto(const Bytes& jpeg, bool ycbcr, DecodedJpeg* result, ErrorManager* manager) {
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&manager->base);
    manager->base.error_exit = onError;
    manager->base.emit_message = onMessage;
    if (setjmp(manager->jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (ycbcr) {
        cinfo.out_color_space = JCS_YCbCr;
        cinfo.do_fancy_upsampling = FALSE;
    } else {
        cinfo.out_color_space = JCS_RGB;
    }
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    result->width = static_cast<int>(cinfo.output_width);
    result->height = static_cast<int>(cinfo.output_height);
    result->pixels.assign(
        static_cast<std::size_t>(result->width) * static_cast<std::size_t>(result->height) * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = result->pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) *
                                                   static_cast<std::size_t>(result->width) * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

} // namespace

DecodedJpeg decodeJpeg(const Bytes& jpeg, bool ycbcr) {
    DecodedJpeg result;
    ErrorManager manager{};
    result.ok = decodeInto(jpeg, ycbcr, &result, &manager);
    result.warnings = manager.warnings;
    if (!result.ok) {
        result.error = manager.message;
    }
    return result;
}

std::string PictureComparison::describe() const {
    std::ostringstream text;
    text << pixels << " pixels: " << exact << " exact, " << withinOne << " within +-1, " << outside
         << " outside (first at " << firstOutsideX << "," << firstOutsideY << ")";
    return text.str();
}

PictureComparison compareWithJpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                  const Bytes& expectedJpeg, std::string& error) {
    PictureComparison result;
    const DecodedJpeg samples = decodeJpeg(expectedJpeg, true);
    if (!samples.ok) {
        error = "expected picture: " + samples.error;
        return result;
    }
    if (samples.width != width || samples.height != height ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        error = "size " + std::to_string(width) + "x" + std::to_string(height) + ", expected " +
                std::to_string(samples.width) + "x" + std::to_string(samples.height);
        return result;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(x)) *
                                   3;
            const std::uint8_t* ours = &rgb[at];
            const std::uint8_t* s = &samples.pixels[at];
            ++result.pixels;
            unsigned char candidate[3];
            mx::convertYCbCrToRgb(s[0], s[1], s[2], candidate);
            if (candidate[0] == ours[0] && candidate[1] == ours[1] && candidate[2] == ours[2]) {
                ++result.exact;
                continue;
            }
            bool found = false;
            for (int dy = -1; dy <= 1 && !found; ++dy) {
                for (int db = -1; db <= 1 && !found; ++db) {
                    for (int dr = -1; dr <= 1 && !found; ++dr) {
                        mx::convertYCbCrToRgb(s[0] + dy, s[1] + db, s[2] + dr, candidate);
                        found = candidate[0] == ours[0] && candidate[1] == ours[1] &&
                                candidate[2] == ours[2];
                    }
                }
            }
            if (found) {
                ++result.withinOne;
            } else {
                if (result.outside == 0) {
                    result.firstOutsideX = x;
                    result.firstOutsideY = y;
                }
                ++result.outside;
            }
        }
    }
    return result;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool parsePpm(const Bytes& file, int& width, int& height, std::vector<std::uint8_t>& rgb) {
    // The program writes exactly "P6\n<w> <h>\n255\n".
    int maximum = 0;
    int consumed = 0;
    const std::string head(
        file.begin(), file.begin() + static_cast<long>(std::min<std::size_t>(file.size(), 32)));
    if (std::sscanf(head.c_str(), "P6\n%d %d\n%d\n%n", &width, &height, &maximum, &consumed) != 3 ||
        maximum != 255 || consumed == 0) {
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    if (file.size() != static_cast<std::size_t>(consumed) + size) {
        return false;
    }
    rgb.assign(file.begin() + consumed, file.end());
    return true;
}

Bytes makePpm(int width, int height, const std::vector<std::uint8_t>& rgb) {
    const std::string head =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

} // namespace toolstest
