/*
 * Answers requests for recorded pictures: single frames, lists of what was recorded, clip exports
 * and timed playbacks. begin checks a request, picks a job and has launch run it on its own
 * thread, while service moves what the job has produced to the client's output. The two sides
 * share an ArchiveTask under its mutex: a job leaves either one whole answer, or a head and then
 * parts handed over one at a time through partReady. The task's condition variable tells the job
 * that a part was taken or the task cancelled; m_wake signals the serving side. release cancels
 * one client's task, stop cancels all and joins the threads.
 */
#include "Playback.h"

#include "MjpegStreams.h"

#include "net/HttpHead.h"
#include "net/Json.h"
#include "net/UtcTime.h"

#include <mximaging/JpegCompressor.h>

#include <algorithm>
#include <exception>

namespace mxpegserve {
namespace {

// A range of recordings.json without `from` or `to`: the day up to now.
constexpr RecordingTime kDefaultSpan = 24 * 3600 * 1000;
// Bounds of what one recordings.json lists.
constexpr int kMaxBuckets = 2000;
// A request for more is refused with a 400, not cut down to the bound.
constexpr int kMaxListed = 10000;
// In a playback, a pause between two frames longer than this (a gap in the
// recording) is cut to it, so that playing across a gap does not wait for
// the gap's length.
constexpr RecordingTime kLongestPause = 1000;
// An export goes to its client in pieces of about this size, one queued at
// a time: a slow client holds the export back, never the server's memory.
constexpr std::size_t kExportPiece = 256 * 1024;

std::string timeText(RecordingTime time) {
    return net::isoTime(time);
}

// The value of `name` in the target's query, percent-decoded (a browser
// sends "03%3A00%3A00"); nullopt when the query has no such name.
std::optional<std::string> queryValue(const std::string& target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string::npos) {
        return std::nullopt;
    }
    std::string_view query(target);
    query.remove_prefix(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Moves on to the next pair before this one is judged, so that the continue below cannot
        // loop on the same pair.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const std::size_t equals = pair.find('=');
        // Names are compared as they stand in the target, without decoding. The first match wins,
        // and a name without '=' counts as given with an empty value.
        if (pair.substr(0, equals) != name) {
            continue;
        }
        const std::string_view raw =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        // A form's '+' is a space; a '%' without two hex digits stays as it is.
        std::string plus(raw);
        // Must come before the decoding: a "%2B" stands for a real plus sign and would be turned
        // into a space if the order were reversed.
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return net::percentDecode(plus).value_or(plus);
    }
    return std::nullopt;
}

// Accepts digits only, so signs, spaces and fractions are refused; both bounds are included. At
// most 6 digits means at most 999999, which stoi can convert without overflow.
std::optional<int> wholeNumber(std::string_view text, int from, int to) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(text));
    return value < from || value > to ? std::nullopt : std::optional<int>(value);
}

} // namespace

std::optional<RecordingTime> parseRecordingTime(std::string_view text) {
    return net::parseIsoTime(text);
}

Playback::~Playback() {
    stop();
}

// begin takes any name it does not recognize for a playback, so callers have to ask here first.
bool Playback::isEndpoint(const std::string& what) {
    return what == "recordings.json" || what == "at.jpg" || what == "playback.mjpeg" ||
           what == "export";
}

// Joins and forgets the workers that have finished. A thread sets done after its job, so the join
// waits for no more than its last wake call. m_workers has no lock: reap, launch and stop must not
// run at the same time.
void Playback::reap() {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

// Starts the job on a new thread, or returns false when too many of its kind are running. The task
// is shared between the worker's entry, the thread and later the client, so it outlives whichever
// lets go first.
bool Playback::launch(bool playback, const std::shared_ptr<ArchiveTask>& task,
                      std::function<void(ArchiveTask&)> job) {
    // Finished workers stay in the list until someone reaps them and would otherwise count against
    // the limit.
    reap();
    // The two kinds are counted apart, so long playbacks and exports cannot use up the places of
    // the short requests.
    const auto running = std::count_if(m_workers.begin(), m_workers.end(),
                                       [&](const Worker& w) { return w.playback == playback; });
    if (running >= (playback ? m_config.maxPlaybacks : m_config.maxArchiveJobs)) {
        return false;
    }
    Worker worker;
    worker.task = task;
    worker.done = std::make_shared<std::atomic<bool>>(false);
    worker.playback = playback;
    // The thread holds its own reference to the done flag, because the Worker it came from is
    // moved into the list. It also uses this, which is why the destructor has to join each thread.
    worker.thread = std::thread([this, task, done = worker.done, job = std::move(job)] {
        try {
            // An exception that left the thread function would end the process. What a job does
            // not catch itself becomes a 500, or just the end of the stream once a head is out.
            job(*task);
        } catch (const std::exception& error) {
            answer(*task, 500, "text/plain; charset=utf-8", std::string(error.what()) + "\n");
        }
        done->store(true);
        m_wake();
    });
    m_workers.push_back(std::move(worker));
    return true;
}

// Cancels all tasks before it joins any, so the jobs wind down side by side and not one after
// another. Cancelling ends a wait at once, but a job busy in the archive or the compressor first
// finishes that step, and the join waits for it.
void Playback::stop() {
    for (Worker& worker : m_workers) {
        // The flag is set under the mutex so that a job which has just tested it and is about to
        // sleep cannot miss the notification.
        std::lock_guard lock(worker.task->mutex);
        worker.task->cancelled = true;
        worker.task->changed.notify_all();
    }
    for (Worker& worker : m_workers) {
        worker.thread.join();
    }
    m_workers.clear();
}

// Lets go of a client's job without waiting for it: the thread sees cancelled at its next wait and
// ends by itself, and reap collects it later. Does nothing for a client without a task.
void Playback::release(Client& client) {
    if (client.task) {
        std::lock_guard lock(client.task->mutex);
        client.task->cancelled = true;
        client.task->changed.notify_all();
    }
    // Outside the block above, so the mutex is unlocked before the last reference to its task can
    // go.
    client.task.reset();
}

// Leaves a whole response for service to send. The first answer stands; one that comes after it,
// or after a stream's head, cannot change the status any more and only marks the end.
void Playback::answer(ArchiveTask& task, int status, std::string contentType, std::string body,
                      std::string headers) {
    std::lock_guard lock(task.mutex);
    if (task.answered || task.headReady) {
        // A playback that fails after its head: the stream just ends.
        task.ended = true;
    } else {
        task.answered = true;
        task.status = status;
        task.contentType = std::move(contentType);
        task.body = std::move(body);
        task.headers = std::move(headers);
    }
    m_wake();
}

// Checks all parameters before a thread is started, so a bad request gets its 400 at once and
// takes no worker's place. The jobs capture copies and never the client, which may be gone while
// they still run.
void Playback::begin(Client& client, const std::string& camera, const std::string& what,
                     const std::string& target, SteadyClock::time_point now) {
    if (!enabled()) {
        refuse(client, m_counters, 404, "no recordings here (mxpeg serve --recordings DIR)", now);
        return;
    }
    auto task = std::make_shared<ArchiveTask>();
    std::function<void(ArchiveTask&)> job;
    bool isPlayback = false;
    // Two layers keep three cases apart: an empty outer optional is a malformed time, an empty
    // inner one is an absent parameter, and otherwise the inner one holds the time. Callers must
    // test the outer layer first.
    const auto timeOf = [&](const char* name) -> std::optional<std::optional<RecordingTime>> {
        const auto text = queryValue(target, name);
        if (!text) {
            return std::optional<RecordingTime>(); // not given
        }
        const auto time = parseRecordingTime(*text);
        if (!time) {
            return std::nullopt; // given, but not a time
        }
        return time;
    };
    const std::string badTime =
        " wants a UTC time such as 2026-12-25T03:00:00.670Z or 2026-12-25T03:00:00Z";
    if (what == "at.jpg") {
        const auto time = timeOf("time");
        if (!time || !*time) {
            refuse(client, m_counters, 400, "time" + badTime, now);
            return;
        }
        job = [this, camera, t = **time](ArchiveTask& work) { atJpeg(work, camera, t); };
    } else if (what == "recordings.json") {
        const auto from = timeOf("from");
        const auto to = timeOf("to");
        if (!from || !to) {
            refuse(client, m_counters, 400, std::string(!from ? "from" : "to") + badTime, now);
            return;
        }
        RecordingsQuery query;
        const RecordingTime wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       WallClock::now().time_since_epoch())
                                       .count();
        // A missing end is a day after from, or a minute past the present when from is missing
        // too. The line below then puts a missing start a day before the end, so giving only one
        // bound yields the day on its far side.
        query.to = to->value_or(from->has_value() ? **from + kDefaultSpan : wall + 60000);
        query.from = from->value_or(query.to - kDefaultSpan);
        // Tested after the defaults are filled in; the bucket width computed later relies on a
        // range longer than 0.
        if (query.to <= query.from) {
            refuse(client, m_counters, 400, "to must be after from", now);
            return;
        }
        // Both parameters share one check, with a pointer to the query field that each fills. A
        // parameter that is absent leaves the field at its default.
        for (const auto& [name, bound, field] : {std::tuple{"buckets", kMaxBuckets, &query.buckets},
                                                 std::tuple{"frames", kMaxListed, &query.frames}}) {
            if (const auto text = queryValue(target, name)) {
                const auto value = wholeNumber(*text, 0, bound);
                if (!value) {
                    refuse(client, m_counters, 400,
                           std::string(name) + " wants a number 0.." + std::to_string(bound), now);
                    return;
                }
                *field = *value;
            }
        }
        job = [this, camera, query](ArchiveTask& work) { recordingsJson(work, camera, query); };
    } else if (what == "export") {
        const auto from = timeOf("from");
        const auto to = timeOf("to");
        // Unlike the listing, an export has no default range: an absent bound is refused like a
        // malformed one.
        if (!from || !*from || !to || !*to) {
            refuse(client, m_counters, 400, std::string(!from || !*from ? "from" : "to") + badTime,
                   now);
            return;
        }
        if (**to <= **from) {
            refuse(client, m_counters, 400, "to must be after from", now);
            return;
        }
        const std::string format = queryValue(target, "format").value_or("mkv");
        if (format != "mkv" && format != "zip" && format != "mxg") {
            refuse(client, m_counters, 400, "format wants mkv, zip or mxg", now);
            return;
        }
        isPlayback = true; // long-running: bounded with the playbacks
        job = [this, camera, f = **from, t = **to, format, headOnly = client.headOnly](
                  ArchiveTask& work) { exportClip(work, camera, f, t, format, headOnly); };
    } else {
        const auto from = timeOf("from");
        if (!from || !*from) {
            refuse(client, m_counters, 400, "from" + badTime, now);
            return;
        }
        int speed = 1;
        if (const auto text = queryValue(target, "speed")) {
            const auto value = wholeNumber(*text, 1, 8);
            // A power of two has a single bit set, so clearing its lowest bit leaves 0: 4 & 3 is 0
            // and passes, 6 & 5 is 4 and is refused.
            if (!value || (*value & (*value - 1)) != 0) {
                refuse(client, m_counters, 400, "speed wants 1, 2, 4 or 8", now);
                return;
            }
            speed = *value;
        }
        isPlayback = true;
        job = [this, camera, f = **from, speed, headOnly = client.headOnly,
               extra = client.extraHead](ArchiveTask& work) {
            this->playback(work, camera, f, speed, headOnly, extra);
        };
    }
    if (!launch(isPlayback, task, std::move(job))) {
        respond(client, m_counters, 503, "text/plain; charset=utf-8",
                std::string(isPlayback ? "too many playbacks" : "too many recording requests") +
                    " at once; try again shortly\n",
                now, "Retry-After: 1\r\n");
        return;
    }
    // Set only once the job is running, so a refused client has no task that service or release
    // would have to deal with.
    client.task = std::move(task);
    client.phase = Phase::Archive;
}

// Takes over whatever the job has ready, without waiting for more. A whole answer ends the
// exchange in one call; a stream comes here repeatedly, for its head, its parts and its end.
void Playback::service(Client& client, SteadyClock::time_point now) {
    if (!client.task) {
        return;
    }
    ArchiveTask& task = *client.task;
    std::unique_lock lock(task.mutex);
    if (task.answered) {
        const int status = task.status;
        const std::string type = std::move(task.contentType);
        const std::string body = std::move(task.body);
        const std::string headers = std::move(task.headers);
        // The texts were moved out under the lock. It has to be released before the reset below,
        // which may destroy the task and its mutex.
        lock.unlock();
        client.task.reset();
        respond(client, m_counters, status, type, body, now, headers);
        return;
    }
    if (task.headReady && !task.headSent) {
        task.headSent = true;
        client.status = 200;
        pushText(client, std::move(task.head), now);
    }
    // A part is taken only when the client's output is empty, so at most one is queued there and
    // one waits in the task. Clearing partReady and notifying lets an export that waits for the
    // free place go on.
    if (task.partReady && client.outBytes == 0) {
        pushText(client, std::move(task.part), now);
        task.partReady = false;
        task.changed.notify_all();
    }
    // A job may set ended while its last part still waits; the stream is not over until that part
    // has been taken too.
    const bool ended = task.ended && !task.partReady;
    lock.unlock();
    if (task.headSent && client.peerClosed) {
        client.dead = true; // a playback ends with its viewer
    } else if (ended) {
        // release locks the same mutex, which is not recursive, so the lock had to be dropped
        // above.
        release(client);
        client.phase = Phase::Responding; // what is queued goes, then the close
    }
}

// Decodes one recorded picture and answers it as a JPEG. Archive errors get their own status here;
// an exception from the compressor passes on to the thread's handler, which makes it a 500.
void Playback::atJpeg(ArchiveTask& task, const std::string& camera, RecordingTime time) {
    try {
        const RecordedPicture picture = m_config.archive->pictureAt(camera, time);
        mximaging::JpegCompressor compressor(m_config.jpegQuality);
        const auto jpeg = compressor.compress(
            {picture.rgb.data(), picture.width, picture.height, picture.bytesPerRow});
        answer(task, 200, "image/jpeg", std::string(jpeg.begin(), jpeg.end()),
               "X-Picture-Time: " + timeText(picture.time) + "\r\nX-Picture-Frame: " +
                   picture.segment + " " + std::to_string(picture.frame) + "\r\n");
    } catch (const ArchiveError& error) {
        answer(task, error.kind() == ArchiveError::Kind::NotFound ? 404 : 500,
               "text/plain; charset=utf-8", std::string(error.what()) + "\n");
    }
}

// Asks the archive once and writes the result out as a single JSON document. The archive is
// queried before any text is built, so a failure still gets a proper error status.
void Playback::recordingsJson(ArchiveTask& task, const std::string& camera, RecordingsQuery query) {
    Recordings found;
    try {
        found = m_config.archive->recordings(camera, query);
    } catch (const ArchiveError& error) {
        answer(task, error.kind() == ArchiveError::Kind::NotFound ? 404 : 500,
               "text/plain; charset=utf-8", std::string(error.what()) + "\n");
        return;
    }
    using net::jsonString;
    std::string j =
        "{\"camera\":" + jsonString(camera) + ",\"from\":" + jsonString(timeText(query.from)) +
        ",\"to\":" + jsonString(timeText(query.to)) + ",\"gap_ms\":" + std::to_string(found.gap) +
        ",\"frames\":" + std::to_string(found.frames) + ",\"spans\":[";
    for (std::size_t i = 0; i < found.spans.size(); ++i) {
        const RecordedSpan& s = found.spans[i];
        // The explicit std::string is needed because two plain character pointers cannot be added.
        j += std::string(i ? "," : "") + "{\"first\":" + jsonString(timeText(s.first)) +
             ",\"last\":" + jsonString(timeText(s.last)) +
             ",\"frames\":" + std::to_string(s.frames) + "}";
    }
    j += "],\"segments\":[";
    for (std::size_t i = 0; i < found.segments.size(); ++i) {
        const RecordedSegment& s = found.segments[i];
        j += std::string(i ? "," : "") + "{\"file\":" + jsonString(s.file) +
             ",\"first\":" + jsonString(timeText(s.first)) +
             ",\"last\":" + jsonString(timeText(s.last)) +
             ",\"frames\":" + std::to_string(s.frames) +
             ",\"writing\":" + (s.writing ? "true" : "false") +
             ",\"damaged\":" + (s.damaged.empty() ? "null" : jsonString(s.damaged)) + "}";
    }
    // Rounded up, so that the buckets cover the whole range: 10 ms in 3 buckets gives (10 + 2) / 3
    // = 4 ms each, where 3 would leave the last millisecond out. 0 when no buckets were asked for.
    const RecordingTime bucket =
        query.buckets > 0 ? (query.to - query.from + query.buckets - 1) / query.buckets : 0;
    j += "],\"activity\":{\"bucket_ms\":" + std::to_string(bucket) + ",\"frames\":[";
    for (std::size_t i = 0; i < found.activity.size(); ++i) {
        j += (i ? "," : "") + std::to_string(found.activity[i].frames);
    }
    // Coded tiles per frame, averaged over the frames whose index gives them.
    j += "],\"tiles\":[";
    for (std::size_t i = 0; i < found.activity.size(); ++i) {
        const ActivityBucket& b = found.activity[i];
        char mean[32] = "null";
        // Without such frames the text stays null, which also avoids a division by 0. 30 tiles
        // over 4 frames give 7.5.
        if (b.framesWithTiles > 0) {
            std::snprintf(mean, sizeof mean, "%.1f",
                          static_cast<double>(b.tiles) / static_cast<double>(b.framesWithTiles));
        }
        j += std::string(i ? "," : "") + mean;
    }
    j += "]},\"listed\":[";
    for (std::size_t i = 0; i < found.listed.size(); ++i) {
        const RecordedFrame& f = found.listed[i];
        j += std::string(i ? "," : "") + "{\"time\":" + jsonString(timeText(f.time)) +
             ",\"tiles\":" + (f.tiles ? std::to_string(*f.tiles) : "null") + "}";
    }
    j += std::string("],\"more_frames\":") + (found.moreFrames ? "true" : "false") + "}\n";
    answer(task, 200, "application/json", std::move(j));
}

// Passes the archive's bytes on as they are made, in pieces, so the length is not known
// beforehand; the head gives none and the closing connection marks the end.
void Playback::exportClip(ArchiveTask& task, const std::string& camera, RecordingTime from,
                          RecordingTime to, const std::string& format, bool headOnly) {
    const char* type = format == "mkv"   ? "video/x-matroska"
                       : format == "zip" ? "application/zip"
                                         : "video/x-mxpeg";
    // The name is the camera's id (a folder of the archive, which may be
    // named anything) and the time: only bytes that stand in a quoted
    // header value unchanged, whatever a folder is called.
    std::string name = camera + "-" + timeText(from) + "." + format;
    for (char& c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '@';
        // A colon becomes '-', so the time 03:00 reads 03-00; a space, a quote, a line break or
        // any byte outside ASCII becomes '_'. Each byte is replaced by one byte, so a two-byte
        // character gives two underscores.
        c = c == ':' ? '-' : plain || c == '-' ? c : '_';
    }
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
                             "\r\nContent-Disposition: attachment; filename=\"" + name +
                             "\"\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    std::string pending;
    bool started = false;
    // The head goes with the first bytes, so that a range without a frame
    // is still a 404; then one piece at a time, each once the one before
    // has gone to the socket.
    const auto hand = [&]() -> bool {
        std::unique_lock lock(task.mutex);
        if (!started) {
            started = true;
            task.stream = true;
            task.head = head;
            task.headReady = true;
            // For a HEAD request the stream is over with its head. It still waited for the first
            // bytes, so it gets the same 404 as a GET when the archive reports that nothing is
            // there.
            task.ended = headOnly;
        }
        if (headOnly) {
            return false; // the head says it all
        }
        // Sleeps until service has taken the piece before, or the task is cancelled. This wait is
        // what slows the archive down to the client's pace.
        task.changed.wait(lock, [&] { return task.cancelled || !task.partReady; });
        if (task.cancelled) {
            return false;
        }
        task.part = std::move(pending);
        // A string that was moved from has no promised content, so it is emptied before more bytes
        // are appended.
        pending.clear();
        task.partReady = true;
        lock.unlock();
        m_wake();
        return true;
    };
    bool gone = false;
    try {
        m_config.archive->exportClip(camera, from, to, format,
                                     [&](const std::uint8_t* bytes, std::size_t size) {
                                         pending.append(reinterpret_cast<const char*>(bytes), size);
                                         // The first bytes go at once, however few; later ones
                                         // gather until the piece is full. With writes of 100 KiB
                                         // the first goes alone, then three together as 300 KiB,
                                         // so a piece may exceed the mark by part of a write.
                                         if (!started || pending.size() >= kExportPiece) {
                                             gone = !hand();
                                         }
                                         // False tells the archive that nobody wants more bytes.
                                         return !gone;
                                     });
    } catch (const ArchiveError& error) {
        // Once the head is ready the status is settled and no error text can follow; what is still
        // pending is handed over below and the stream ends.
        if (!started) {
            answer(task, error.kind() == ArchiveError::Kind::NotFound ? 404 : 500,
                   "text/plain; charset=utf-8", std::string(error.what()) + "\n");
            return;
        }
    } catch (const std::exception& error) {
        if (!started) {
            answer(task, 500, "text/plain; charset=utf-8", std::string(error.what()) + "\n");
            return;
        }
    }
    // What is left is smaller than a full piece and would otherwise never be sent.
    if (!gone && !pending.empty()) {
        hand();
    }
    if (!gone && !headOnly) {
        // The last piece goes before the close.
        std::unique_lock lock(task.mutex);
        task.changed.wait(lock, [&] { return task.cancelled || !task.partReady; });
    }
    std::lock_guard lock(task.mutex);
    task.ended = true;
    m_wake();
}

// Plays recorded frames at their original pace, divided by speed, as multipart JPEG. Each picture
// is prepared first, then held until it is due. The loop ends at the last frame, at a read error
// or when the task is cancelled.
void Playback::playback(ArchiveTask& task, const std::string& camera, RecordingTime from, int speed,
                        bool headOnly, std::string extraHead) {
    std::unique_ptr<RecordingReader> reader;
    std::optional<RecordingTime> first;
    try {
        reader = m_config.archive->read(camera, from);
        // Looking at the first frame before any head is written keeps a 404 possible for a camera
        // with nothing to play.
        first = reader->peek();
    } catch (const ArchiveError& error) {
        answer(task, error.kind() == ArchiveError::Kind::NotFound ? 404 : 500,
               "text/plain; charset=utf-8", std::string(error.what()) + "\n");
        return;
    }
    if (!first) {
        answer(task, 404, "text/plain; charset=utf-8",
               "camera " + camera + " has no frame at or after " + timeText(from) + "\n");
        return;
    }
    const std::string boundary = MjpegStreams::boundary();
    {
        std::lock_guard lock(task.mutex);
        task.stream = true;
        task.head =
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=" + boundary +
            "\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"
            "Pragma: no-cache\r\nConnection: close\r\nX-Playback-Speed: " +
            std::to_string(speed) + "\r\n" + extraHead + "\r\n";
        // Each part ends with the delimiter of the next, so the first one has to come with the
        // head.
        if (!headOnly) {
            task.head += "--" + boundary + "\r\n";
        }
        task.headReady = true;
        task.ended = headOnly;
    }
    m_wake();
    if (headOnly) {
        return;
    }
    mximaging::JpegCompressor compressor(m_config.jpegQuality);
    const SteadyClock::time_point start = SteadyClock::now();
    RecordingTime played = 0; // recording milliseconds since the first frame, pauses cut
    RecordingTime previous = *first;
    std::uint64_t sequence = 0;
    RecordedPicture picture;
    for (;;) {
        std::optional<RecordingTime> next;
        try {
            next = reader->peek();
        } catch (const std::exception&) {
            next.reset();
        }
        if (!next) {
            break;
        }
        // A step backwards in time counts as 0 and a long gap as 1000 ms. Frames at 0, 400 and
        // 10400 ms are thus played at 0, 400 and 1400.
        played += std::clamp<RecordingTime>(*next - previous, 0, kLongestPause);
        previous = *next;
        // Counted from the start and not from the frame before, so small delays do not add up.
        // Microseconds keep the division fine enough: 1400 ms at speed 8 is due after 175000 µs.
        const auto due = start + std::chrono::microseconds(played * 1000 / speed);
        // Decoded and encoded ahead of its time, sent at it, skipped when
        // the client still has the part before.
        bool got = false;
        try {
            got = reader->next(true, picture);
        } catch (const std::exception&) {
            break; // a damaged segment ends the playback with what was whole
        }
        if (!got) {
            break;
        }
        std::string part;
        try {
            const auto jpeg = compressor.compress(
                {picture.rgb.data(), picture.width, picture.height, picture.bytesPerRow});
            // Counted for each encoded picture, even one that is then not sent, so a jump in the
            // numbers shows the viewer that pictures were skipped.
            ++sequence;
            part = "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                   "\r\nX-Picture-Sequence: " + std::to_string(sequence) +
                   "\r\nX-Picture-Time: " + timeText(picture.time) + "\r\n\r\n";
            part.append(jpeg.begin(), jpeg.end());
            part += "\r\n--" + boundary + "\r\n";
        } catch (const std::exception&) {
            continue; // a picture libjpeg-turbo refuses is skipped
        }
        std::unique_lock lock(task.mutex);
        // Returns at due or on cancellation, whichever is first, and at once when due has passed.
        // A playback that has fallen behind therefore runs without pauses until it has caught up.
        task.changed.wait_until(lock, due, [&] { return task.cancelled; });
        if (task.cancelled) {
            return;
        }
        // Unlike an export, a playback does not wait for a slow client: with a part still untaken,
        // this one is dropped and the clock runs on.
        if (!task.partReady) {
            task.part = std::move(part);
            task.partReady = true;
            lock.unlock();
            m_wake();
        }
    }
    std::lock_guard lock(task.mutex);
    // A part still waiting is not lost, as service takes it before it treats the stream as ended.
    task.ended = true;
    m_wake();
}

} // namespace mxpegserve
