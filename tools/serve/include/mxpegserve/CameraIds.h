#pragma once

// Camera ids name a camera in URLs (/camera/ID/stream.mjpeg), in the
// Prometheus label camera="ID" and in status.json, so each must be unique and
// usable in all three unchanged. Ids from a camera file may be neither.

#include <string>
#include <vector>

namespace mxpegserve {

struct IdChange {
    std::size_t index; // of the camera
    std::string from;  // as given, possibly not UTF-8
    std::string to;
    std::string why;
};

// True for 1 to 64 of A-Z a-z 0-9 - . _ ~ : @, not only dots: characters
// that stand in a URL path segment without escaping and keep their meaning.
bool isUsableCameraId(const std::string& id);

// Renames in place what is not usable: every other character (a whole UTF-8
// sequence, or one byte that is not valid UTF-8) becomes '_', an id of dots
// only has its dots replaced, an empty id becomes "camera", a long one is
// cut to 64; then an id already taken by an earlier camera gets "-2", "-3",
// ... Returns one change per renamed id, in camera order.
std::vector<IdChange> makeCameraIdsUsable(std::vector<std::string>& ids);

} // namespace mxpegserve
