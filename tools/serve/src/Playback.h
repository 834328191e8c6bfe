#pragma once

// The recording endpoints of a camera, answered from the archive
// (ServerConfig::archive) on worker threads, never on the poll loop:
//   /camera/ID/recordings.json?from=T&to=T[&buckets=N][&frames=N]
//   /camera/ID/at.jpg?time=T
//   /camera/ID/playback.mjpeg?from=T[&speed=1|2|4|8]
// A request takes a worker of its own (recordings.json and at.jpg at most
// ServerConfig::maxArchiveJobs at once, playbacks maxPlaybacks; beyond:
// 503 with Retry-After). The worker hands its answer, or a playback's head
// and one part at a time, to the loop through the client's ArchiveTask and
// wakes the loop; a part is taken only once the client has sent the one
// before, and a playback whose client is slow skips pictures to keep its
// pace, as a live stream does.

#include "ServerParts.h"

#include "mxpegserve/RecordingArchive.h"

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mxpegserve {

// "2026-12-25T03:00:00.670Z" or "2026-12-25T03:00:00Z" (and the other forms
// net::parseIsoTime reads, the recording's own), as milliseconds since the
// epoch; nullopt for anything else, a day its month does not have included.
std::optional<RecordingTime> parseRecordingTime(std::string_view text);

struct ArchiveTask {
    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    bool cancelled = false; // the client went, or the server stops
    // A whole answer.
    bool answered = false;
    int status = 0;
    std::string contentType;
    std::string body;
    std::string headers;
    // A playback: its head, then one part at a time, then its end.
    bool stream = false;
    std::string head;
    bool headReady = false;
    bool headSent = false; // loop side
    std::string part;
    bool partReady = false;
    bool ended = false;
};

class Playback {
public:
    Playback(const ServerConfig& config, ServerCounters& counters, std::function<void()> wake)
        : m_config(config), m_counters(counters), m_wake(std::move(wake)) {}
    ~Playback(); // stop()
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    bool enabled() const { return m_config.archive != nullptr; }
    static bool isEndpoint(const std::string& what);
    // One of the endpoints for the camera (isEndpoint(what)): a worker is
    // started, or the client answered at once (400, 404, 503).
    void begin(Client& client, const std::string& camera, const std::string& what,
               const std::string& target, SteadyClock::time_point now);
    // A client in Phase::Archive: what its worker has handed over.
    void service(Client& client, SteadyClock::time_point now);
    // The client's connection ends: its worker stops.
    static void release(Client& client);
    // Cancels and joins every worker.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<ArchiveTask> task;
        std::shared_ptr<std::atomic<bool>> done;
        bool playback = false;
    };
    bool launch(bool playback, const std::shared_ptr<ArchiveTask>& task,
                std::function<void(ArchiveTask&)> job);
    void reap();
    void answer(ArchiveTask& task, int status, std::string contentType, std::string body,
                std::string headers = {});
    void atJpeg(ArchiveTask& task, const std::string& camera, RecordingTime time);
    void recordingsJson(ArchiveTask& task, const std::string& camera, RecordingsQuery query);
    void exportClip(ArchiveTask& task, const std::string& camera, RecordingTime from,
                    RecordingTime to, const std::string& format, bool headOnly);
    void playback(ArchiveTask& task, const std::string& camera, RecordingTime from, int speed,
                  bool headOnly, std::string extraHead);

    const ServerConfig& m_config;
    ServerCounters& m_counters;
    std::function<void()> m_wake;
    std::list<Worker> m_workers; // loop thread (and stop(), once the loop has ended)
};

} // namespace mxpegserve
