// libFuzzer harness for the simulated camera's request parser: the head
// as the camera has read it (up to the empty line), whatever its bytes.
//
// Checked, beyond ASan and UBSan: the status is 200, 400 or 404, with a
// reason unless 200; the request line is the head's first line; an
// accepted request asks for MxPEG or full frames with fps in 0..1000000.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "camsim/Request.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) {
        return 0; // the camera reads at most 8 KiB of head
    }
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const camsim::ParsedRequest r = camsim::parseRequest(head);
    require(r.status == 200 || r.status == 400 || r.status == 404);
    require(r.status == 200 || !r.reason.empty());
    require(r.requestLine.size() <= head.size());
    require(head.substr(0, r.requestLine.size()) == r.requestLine);
    if (r.status == 200) {
        require(r.stream.empty() || r.stream == "MxPEG" || r.stream == "full");
        require(!r.fps || (*r.fps >= 0 && *r.fps <= 1000000));
        require(r.camera.size() <= head.size());
    }
    return 0;
}
