// Helpers of the live-view tests: a feed driven by the test, a loopback HTTP
// client with deadlines, a strict RFC 2046 multipart reader, a JPEG decoder
// (libjpeg-turbo, as an independent reader) and a few JSON look-ups.
#pragma once

#include "mxpegserve/CameraFeed.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

namespace servetest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A feed the test drives: every publish is a picture of one flat colour
// derived from its sequence number, so any JPEG can be traced back to the
// picture it shows.
class FakeFeed : public mxpegserve::CameraFeed {
public:
    // The id also forms the name and the source text: "cam1" becomes "Camera cam1" and
    // "fake:cam1". Width and height stay fixed for the feed's life.
    explicit FakeFeed(std::string id = "cam1", int width = 64, int height = 48)
        : CameraFeed(id, "Camera " + id, "fake:" + id), m_width(width), m_height(height) {}
    // Nothing runs on its own here: a picture appears only when the test calls push or pushNoise,
    // so there is nothing to start or stop.
    void start() override {}
    void stop() override {}

    // Each channel lies in 40..219. The factors share no divisor with 180, so a colour repeats
    // only after 180 pictures. Sequence 1 gives 77, 111, 53 and sequence 2 gives 114, 182, 66, far
    // enough apart for isFlat's default tolerance.
    static std::array<std::uint8_t, 3> colourOf(std::uint64_t sequence) {
        return {static_cast<std::uint8_t>(40 + (sequence * 37) % 180),
                static_cast<std::uint8_t>(40 + (sequence * 71) % 180),
                static_cast<std::uint8_t>(40 + (sequence * 13) % 180)};
    }
    // Publishes picture latestSequence() + 1; returns its sequence.
    std::uint64_t push(const std::string& ctx = {},
                       mxpegserve::WallClock::time_point wall = mxpegserve::WallClock::now(),
                       std::chrono::milliseconds age = std::chrono::milliseconds(0)) {
        // The number is worked out before publishing because the colour depends on it. It is right
        // only while nothing else publishes on this feed between here and publish.
        const std::uint64_t sequence = latestSequence() + 1;
        const auto colour = colourOf(sequence);
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(m_width * m_height) * 3);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            // The pixels are packed R, G, B without row padding, so the index modulo 3 is the
            // channel.
            rgb[i] = colour[i % 3];
        }
        // The steady time is moved back by `age`, independently of the wall time, so a test can
        // present an old picture without sleeping.
        publish(m_width, m_height, std::move(rgb), ctx, wall, mxpegserve::SteadyClock::now() - age);
        return sequence;
    }
    // A picture of noise (large JPEG), to fill socket buffers.
    std::uint64_t pushNoise(std::uint32_t seed) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(m_width * m_height) * 3);
        for (auto& b : rgb) {
            // The unsigned arithmetic wraps at 32 bits, and the top byte is used because the low
            // bits of such a generator repeat quickly. The same seed gives the same picture.
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        publish(m_width, m_height, std::move(rgb), {}, mxpegserve::WallClock::now(),
                mxpegserve::SteadyClock::now());
        // Here the sequence is read after publishing, since the noise does not depend on it.
        return latestSequence();
    }
    void offline(const std::string& reason,
                 mxpegserve::OfflineState state = mxpegserve::OfflineState::Failed) {
        setOffline(state, reason);
    }
    void counters(const std::function<void(mxpegserve::FeedCounters&)>& change) { count(change); }

private:
    int m_width;
    int m_height;
};

// The size and pixels count only when `ok` is true. `rgb` then holds width * height * 3 bytes, row
// after row without padding.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    bool ok = false;
};

// `manager` must stay the first member: libjpeg hands back a pointer to it, which the error
// handler casts to the whole struct to reach `jump`.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

inline Decoded decodeJpeg(const std::uint8_t* data, std::size_t size) {
    Decoded out;
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    // libjpeg's default handler ends the process, and a replacement must not return. Jumping back
    // to the setjmp below turns a fatal error into a result with `ok` false.
    error.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1);
    };
    // This silences the messages libjpeg would print to standard error. Warnings do not reach
    // error_exit, so data it can decode with a warning still gives `ok` true.
    error.manager.output_message = [](j_common_ptr) {};
    // setjmp returns 0 when first called and 1 after an error. It comes before
    // jpeg_create_decompress because that call can fail too; `info` starts zeroed, so destroying
    // it is valid even then.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        out.ok = false;
        return out;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // Reading the header sets a default output colour space, so RGB has to be chosen after it and
    // before decompression starts. The output size is read only after the start, which computes
    // it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row address is derived from it
        // again on each pass.
        JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) *
                                            static_cast<std::size_t>(out.width) * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.ok = true;
    return out;
}
inline Decoded decodeJpeg(const std::vector<std::uint8_t>& bytes) {
    return decodeJpeg(bytes.data(), bytes.size());
}

// True when every pixel is within `tolerance` of the colour.
inline bool isFlat(const Decoded& d, std::array<std::uint8_t, 3> colour, int tolerance = 6) {
    // Without this check an empty picture would pass, as the loop below would find no pixel that
    // differs.
    if (!d.ok || d.rgb.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < d.rgb.size(); ++i) {
        if (std::abs(int(d.rgb[i]) - int(colour[i % 3])) > tolerance) {
            return false;
        }
    }
    return true;
}

// A blocking loopback connection; every read has a deadline.
using Connection = haldentest::LoopbackClient;

// A `status` of 0 means that no valid status line was found. When a header is repeated, the map
// keeps the last value.
struct Response {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    bool closed = false; // the server closed the connection after it
};

// Splits a complete response (status line, headers, body up to the close).
inline Response parseResponse(const std::string& raw, bool closed) {
    Response r;
    r.closed = closed;
    // Without the blank line that ends the head nothing is parsed: the status stays 0 and the body
    // empty, even if some header lines had arrived.
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        return r;
    }
    std::size_t lineEnd = raw.find("\r\n");
    r.statusLine = raw.substr(0, lineEnd);
    // "HTTP/1.1 200" has 12 characters and its code starts at index 9, so the size check
    // guarantees three characters to read.
    if (r.statusLine.size() >= 12 && r.statusLine.rfind("HTTP/1.", 0) == 0) {
        r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
    }
    std::size_t position = lineEnd + 2;
    // The CRLF of the last header line is also the first half of the blank line. The last pass
    // therefore finds lineEnd equal to `end`, and position moves beyond it.
    while (position < end) {
        lineEnd = raw.find("\r\n", position);
        const std::string line = raw.substr(position, lineEnd - position);
        const std::size_t colon = line.find(':');
        // A line without a colon becomes a name with an empty value.
        std::string name = line.substr(0, colon);
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // For a value made only of spaces the search returns npos, and erase then clears the whole
        // value.
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
        position = lineEnd + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// One request, read to the server's close (at most `timeout`).
inline Response request(std::uint16_t port, const std::string& text,
                        std::chrono::milliseconds timeout = 5000ms) {
    Connection c(port);
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_TRUE(c.connected());
    c.send(text);
    c.readToEnd(timeout);
    return parseResponse(c.text(), c.closed());
}
inline Response get(std::uint16_t port, const std::string& path) {
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\n\r\n");
}

// A strict reader of a multipart/x-mixed-replace body (RFC 2046 section
// 5.1.1): the boundary parameter as given (1 to 70 characters, not starting
// with "--"), no preamble, "--boundary" CRLF before the first part, every
// header line ended by CRLF, Content-Type and Content-Length in every part,
// exactly Content-Length bytes of body, then CRLF "--boundary" followed by
// CRLF (another part) or "--" (the end). Anything else is a failure.
class MultipartReader {
public:
    struct Part {
        std::map<std::string, std::string> headers; // lower-case names
        std::vector<std::uint8_t> body;
    };

    // contentType: the response's Content-Type value.
    bool start(const std::string& contentType) {
        // This must succeed before feed is called, which builds its delimiters from the boundary.
        // The comparison is case-sensitive and wants the semicolon directly after the type.
        const std::string prefix = "multipart/x-mixed-replace;";
        std::string type = contentType;
        if (type.rfind(prefix, 0) != 0) {
            return fail("content type " + contentType);
        }
        std::string parameter = type.substr(prefix.size());
        parameter.erase(0, parameter.find_first_not_of(' '));
        if (parameter.rfind("boundary=", 0) != 0) {
            return fail("no boundary parameter: " + contentType);
        }
        // Everything after "boundary=" is taken, so a further parameter ends up in the boundary.
        // Its semicolon is outside the permitted characters and fails the check below.
        m_boundary = parameter.substr(9);
        // The size check keeps a single quote character from being taken as both the opening and
        // the closing one.
        if (m_boundary.size() >= 2 && m_boundary.front() == '"' && m_boundary.back() == '"') {
            m_boundary = m_boundary.substr(1, m_boundary.size() - 2);
        }
        if (m_boundary.empty() || m_boundary.size() > 70) {
            return fail("boundary length " + std::to_string(m_boundary.size()));
        }
        if (m_boundary.rfind("--", 0) == 0) {
            return fail("boundary starts with dashes: " + m_boundary);
        }
        static const std::string bchars = "0123456789abcdefghijklmnopqrstuvwxyz"
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";
        for (const char c : m_boundary) {
            if (bchars.find(c) == std::string::npos) {
                return fail("character outside bchars in boundary");
            }
        }
        // A space is permitted within a boundary but not as its last character. back() is valid
        // here because an empty boundary was refused above.
        if (m_boundary.back() == ' ') {
            return fail("boundary ends with a space");
        }
        return true;
    }

    // Parses every complete part in `bytes` from the current position;
    // returns false on a violation (see error()).
    bool feed(const std::vector<std::uint8_t>& bytes) {
        // `bytes` must be the whole body from its first byte at every call, not just the new data,
        // since m_position is an index into it. It moves only past complete pieces, so an
        // unfinished part is parsed again from its head next time.
        const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (;;) {
            std::string_view rest = all.substr(m_position);
            if (!m_started) {
                const std::string first = "--" + m_boundary + "\r\n";
                if (rest.size() < first.size()) {
                    // With too few bytes for the delimiter line, what has come must at least be a
                    // prefix of it. For boundary "b", "--" waits for more while "-x" fails at
                    // once.
                    return first.rfind(rest, 0) == 0 || fail("body does not begin with " + first);
                }
                if (rest.substr(0, first.size()) != first) {
                    return fail("body does not begin with the delimiter line");
                }
                m_position += first.size();
                m_started = true;
                continue;
            }
            if (m_ended) {
                return rest.empty() || fail("bytes after the close delimiter");
            }
            const std::size_t headEnd = rest.find("\r\n\r\n");
            if (headEnd == std::string_view::npos) {
                // An unfinished head may wait for more data, but only below 4096 bytes, so a head
                // that never ends is reported as a framing error.
                return rest.size() < 4096 || fail("part head without end");
            }
            Part part;
            std::size_t p = 0;
            while (p < headEnd) {
                const std::size_t lineEnd = rest.find("\r\n", p);
                const std::string_view line = rest.substr(p, lineEnd - p);
                // The line was cut at a CRLF pair, so a CR or LF still inside it stands alone.
                if (line.find('\n') != std::string_view::npos ||
                    line.find('\r') != std::string_view::npos) {
                    return fail("bare CR or LF in a part header");
                }
                const std::size_t colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) {
                    return fail("part header without a name: " + std::string(line));
                }
                std::string name(line.substr(0, colon));
                for (auto& c : name) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                std::string value(line.substr(colon + 1));
                value.erase(0, value.find_first_not_of(' '));
                part.headers[name] = value;
                p = lineEnd + 2;
            }
            // operator[] adds an empty entry for a missing header, so absence fails here and in
            // the length check with '' in the message.
            if (part.headers["content-type"] != "image/jpeg") {
                return fail("part content type '" + part.headers["content-type"] + "'");
            }
            const std::string& lengthText = part.headers["content-length"];
            if (lengthText.empty() ||
                lengthText.find_first_not_of("0123456789") != std::string::npos) {
                return fail("part content length '" + lengthText + "'");
            }
            const std::size_t length = std::stoull(lengthText);
            const std::string delimiter = "\r\n--" + m_boundary;
            const std::size_t bodyStart = headEnd + 4;
            // The two bytes after the delimiter are needed as well, to tell another part from the
            // end. With boundary "frame" and length 100 that is 100 + 9 + 2 = 111 bytes after the
            // head. A part thus counts only once the delimiter following it has arrived.
            if (rest.size() < bodyStart + length + delimiter.size() + 2) {
                return true; // incomplete part: wait for more
            }
            const std::string_view body = rest.substr(bodyStart, length);
            if (body.find(delimiter) != std::string_view::npos) {
                return fail("the delimiter occurs inside a part body");
            }
            if (rest.substr(bodyStart + length, delimiter.size()) != delimiter) {
                return fail("part body not followed by CRLF and the delimiter (length wrong?)");
            }
            const std::string_view after = rest.substr(bodyStart + length + delimiter.size(), 2);
            if (after == "--") {
                m_ended = true;
            } else if (after != "\r\n") {
                return fail("delimiter followed by neither CRLF nor --");
            }
            part.body.assign(body.begin(), body.end());
            m_parts.push_back(std::move(part));
            // The delimiter and its CRLF are consumed with the part they follow, so the next pass
            // starts directly at a part head. Only the very first delimiter goes through the
            // m_started branch.
            m_position += bodyStart + length + delimiter.size() + 2;
        }
    }

    std::vector<Part>& parts() { return m_parts; }
    const std::string& error() const { return m_error; }
    const std::string& boundary() const { return m_boundary; }

private:
    bool fail(const std::string& what) {
        m_error = what;
        return false;
    }
    std::string m_boundary;
    std::size_t m_position = 0;
    bool m_started = false;
    bool m_ended = false;
    std::vector<Part> m_parts;
    std::string m_error;
};

// A stream client: the response head, then the parts as they come.
class StreamClient {
public:
    StreamClient(std::uint16_t port, const std::string& path, int receiveBuffer = 0)
        : m_connection(port, receiveBuffer) {
        // The request goes out at construction, but nothing is read before readParts. Until then
        // `response()` is empty.
        m_connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n\r\n");
    }
    // Reads until `count` parts have been parsed in all, or the timeout;
    // false on a framing violation (ADD_FAILURE with the reason) or close.
    bool readParts(std::size_t count, std::chrono::milliseconds timeout) {
        // One deadline covers all reads of the call. Parts from earlier calls count too:
        // readParts(3) and then readParts(5) waits for two more.
        const auto deadline = Clock::now() + timeout;
        while (m_reader.parts().size() < count && Clock::now() < deadline) {
            if (!m_connection.readSome(deadline)) {
                return false;
            }
            auto& bytes = m_connection.received();
            // Zero means the head is not complete yet. It is parsed once, and its length then
            // marks where the body starts in the received bytes.
            if (m_headLength == 0) {
                const std::string text(bytes.begin(), bytes.end());
                const std::size_t end = text.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                // Only the head is passed on, so the response's body stays empty; the parts are
                // found in the reader.
                m_response = parseResponse(text.substr(0, end + 4), false);
                m_headLength = end + 4;
                if (m_response.status != 200 ||
                    !m_reader.start(m_response.headers["content-type"])) {
                    ADD_FAILURE() << "stream head: " << m_response.statusLine << " "
                                  << m_reader.error();
                    return false;
                }
            }
            // The body is copied anew from its start each time, because feed keeps its position
            // relative to that start.
            m_body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(m_headLength), bytes.end());
            if (!m_reader.feed(m_body)) {
                ADD_FAILURE() << "multipart framing: " << m_reader.error();
                return false;
            }
        }
        // A timeout ends here with false and no recorded failure, so the caller has to check the
        // result.
        return m_reader.parts().size() >= count;
    }
    MultipartReader& reader() { return m_reader; }
    Response& response() { return m_response; }
    Connection& connection() { return m_connection; }

private:
    Connection m_connection;
    Response m_response;
    std::size_t m_headLength = 0;
    std::vector<std::uint8_t> m_body;
    MultipartReader m_reader;
};

// The JSON value text of "key": the number, true/false/null or the string
// literal (quotes included) that follows it; nullopt when absent. Enough
// for the flat objects of status.json; `from` skips earlier objects.
inline std::optional<std::string> jsonValue(const std::string& json, const std::string& key,
                                            std::size_t from = 0) {
    // The quotes keep "id" from matching within "camera_id". The colon must follow the key
    // directly, and a space after it would become part of the value.
    const std::string needle = "\"" + key + "\":";
    const std::size_t at = json.find(needle, from);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t p = at + needle.size();
    if (json[p] == '"') {
        std::size_t q = p + 1;
        while (q < json.size() && json[q] != '"') {
            // A backslash is skipped together with the character after it, so an escaped quote
            // does not end the string.
            q += json[q] == '\\' ? 2 : 1;
        }
        return json.substr(p, q + 1 - p);
    }
    const std::size_t end = json.find_first_of(",}]", p);
    return json.substr(p, end - p);
}
inline long long jsonNumber(const std::string& json, const std::string& key) {
    // An absent key gives -1, which looks the same as a real -1. Text that is not a number, such
    // as null or a quoted string, gives 0.
    const auto v = jsonValue(json, key);
    return v ? std::atoll(v->c_str()) : -1;
}

// The value of an unlabelled or camera-labelled sample of the text format.
inline std::optional<std::string> metricValue(const std::string& text, const std::string& series) {
    std::size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        // Only a match at the start of a line is a sample. In "# TYPE name counter" the name
        // follows a space and is passed over, as is a longer name that merely ends in `series`.
        // The space searched for after it rules out longer names that begin with it.
        if (at == 0 || text[at - 1] == '\n') {
            const std::size_t start = at + series.size() + 1;
            return text.substr(start, text.find('\n', start) - start);
        }
        at += series.size();
    }
    return std::nullopt;
}

using haldentest::eventually;

} // namespace servetest
