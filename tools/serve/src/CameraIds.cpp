/*
 * Turns arbitrary camera ids into unique ones of at most 64 ASCII characters that fit a URL path
 * segment. One helper cleans a single id and gives the reason; the check and the list repair both
 * use it. The repair works in list order, so an earlier id keeps its name and a later equal one is
 * numbered.
 */
#include "mxpegserve/CameraIds.h"

#include "net/Json.h"

#include <set>
#include <string_view>

namespace mxpegserve {
namespace {

constexpr std::size_t kMaxIdLength = 64;

bool isIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':' || c == '@';
}

// The usable form and why the id needed it ("" when it did not).
std::string usableForm(const std::string& id, std::string& why) {
    if (id.empty()) {
        why = "an empty id cannot name a camera in a URL";
        return "camera";
    }
    std::string out;
    std::string_view rest = id;
    bool invalidUtf8 = false;
    bool otherCharacter = false;
    while (!rest.empty()) {
        if (isIdChar(rest.front())) {
            out += rest.front();
            rest.remove_prefix(1);
            continue;
        }
        const std::size_t length = net::utf8SequenceLength(rest);
        invalidUtf8 = invalidUtf8 || length == 0;
        otherCharacter = otherCharacter || length != 0;
        out += '_';
        // An invalid byte is skipped alone so that the loop advances; a valid sequence becomes one
        // '_' whatever its length, so a two-byte letter gives one '_', not two.
        rest.remove_prefix(length == 0 ? 1 : length);
    }
    if (out.find_first_not_of('.') == std::string::npos) {
        out.assign(out.size(), '_');
        why = "an id of dots only is a relative path in a URL";
    }
    if (otherCharacter) {
        why = "only letters, digits and - . _ ~ : @ stand in a URL path segment unescaped";
    }
    // Later tests overwrite the reason, so invalid UTF-8 wins over other characters; the length is
    // named only when nothing else was wrong.
    if (invalidUtf8) {
        why = "not valid UTF-8";
    }
    if (out.size() > kMaxIdLength) {
        out.resize(kMaxIdLength);
        if (why.empty()) {
            why = "longer than " + std::to_string(kMaxIdLength) + " characters";
        }
    }
    return out;
}

} // namespace

bool isUsableCameraId(const std::string& id) {
    std::string why;
    return usableForm(id, why) == id && why.empty();
}

std::vector<IdChange> makeCameraIdsUsable(std::vector<std::string>& ids) {
    std::vector<IdChange> changes;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string why;
        std::string id = usableForm(ids[i], why);
        if (taken.count(id) != 0) {
            // Cutting to 56 leaves room for '-' and seven digits within 64. The ids door, door,
            // door-2 become door, door-2, door-2-2, because each candidate is checked against the
            // ids already given out.
            const std::string base = id.substr(0, kMaxIdLength - 8);
            for (int n = 2; taken.count(id) != 0; ++n) {
                id = base + "-" + std::to_string(n);
            }
            if (why.empty()) {
                why = "the id of an earlier camera";
            }
        }
        taken.insert(id);
        if (id != ids[i]) {
            changes.push_back({i, ids[i], id, why});
            ids[i] = id;
        }
    }
    return changes;
}

} // namespace mxpegserve
