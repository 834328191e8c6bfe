// A host whose allocations fail: the whole life of a capture (plug with a
// camera file, connect a camera on loopback, start, reads, stop, disconnect,
// unplug) runs once for every allocation it makes, with that allocation
// failing (or that one and every one after it). Each call must then return 0
// or a negative error with the last error set, never crash or hang; what was
// begun must still be undone; and the host's live objects and memory blocks
// must be back where they were. The host's test hook (VHostTest.h) counts
// and fails the allocations on every thread, the capture threads included.
#include "CaptureSupport.h"
#include "VHostTest.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace halden_test;

namespace {

// A hang is a failure of its own: one sequence takes milliseconds, so a
// sequence that has not ended after this long waits for something that will
// never come, and the watchdog ends the process naming it.
constexpr auto kSequenceDeadline = std::chrono::seconds(60);

// What the sequence does: the operations, in order.
enum class Step {
    Plug,
    Update,
    Connect,
    Properties,
    Start,
    Formats,
    Read,
    Stop,
    Disconnect,
    Unplug,
    Count
};
const char* stepName(Step s) {
    static const char* const kNames[] = {"plug",       "update devices", "connect", "properties",
                                         "start",      "formats",        "read",    "stop",
                                         "disconnect", "unplug"};
    return kNames[static_cast<int>(s)];
}

// Ends the process when a sequence overruns its deadline.
class Watchdog {
public:
    Watchdog() : m_thread([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // A new sequence begins, described by `what`.
    void begin(std::string what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_what = std::move(what);
        m_deadline = std::chrono::steady_clock::now() + kSequenceDeadline;
        m_running = true;
        m_wake.notify_all();
    }
    void step(Step s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_step = s;
    }
    void end() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_done) {
            if (!m_running) {
                m_wake.wait(lock);
                continue;
            }
            const auto deadline = m_deadline;
            if (m_wake.wait_until(lock, deadline, [&] { return m_done || !m_running; })) {
                continue;
            }
            if (m_running && m_deadline == deadline) {
                std::fprintf(stderr, "%s: still in %s after %lld s\n", m_what.c_str(),
                             stepName(m_step), static_cast<long long>(kSequenceDeadline.count()));
                std::abort();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_what;
    Step m_step = Step::Plug;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_running = false;
    bool m_done = false;
    std::thread m_thread;
};

struct LiveCounts {
    uint64_t objects = 0;
    uint64_t blocks = 0;
    bool operator==(const LiveCounts&) const = default;
};
LiveCounts liveCounts() {
    LiveCounts c;
    VHostTestGetLiveCounts(&c.objects, &c.blocks);
    return c;
}
std::ostream& operator<<(std::ostream& os, const LiveCounts& c) {
    return os << c.objects << " objects, " << c.blocks << " blocks";
}

uint64_t allocationCalls() {
    uint64_t calls = 0;
    VHostTestGetAllocationCounts(&calls, nullptr);
    return calls;
}

// What one sequence saw.
struct Outcome {
    VResult result[static_cast<int>(Step::Count)] = {};
    bool ran[static_cast<int>(Step::Count)] = {};
    int pictures = 0;
    // Allocations made by the end of each step (of a run without failures).
    uint64_t callsAfter[static_cast<int>(Step::Count)] = {};
};

constexpr int kReads = 3;

class AllocationFailures : public ::testing::Test {
protected:
    void SetUp() override {
        const TestStream s = makeStream(streamOptions(64, 48, 4, 21));
        FakeCamera::Script script;
        script.mode = FakeCamera::Mode::Stream;
        script.head = s.head;
        script.frames = s.frames;
        script.interval = std::chrono::milliseconds(2);
        script.lifetime = std::chrono::seconds(120);
        m_camera = std::make_unique<FakeCamera>(script);
        // A camera of the file too: reading it and its device take
        // allocations of their own.
        host.writeCameraFile("[Camera]\nIp = 127.0.0.1\nPort = " +
                             std::to_string(m_camera->port()) + "\nId = file\n");
        ASSERT_EQ(host.load(), 0) << lastError();
        ASSERT_EQ(host.init(), 0) << lastError();
    }
    void TearDown() override { VHostTestEndAllocationFailures(nullptr, nullptr); }

    // Calls `call` as step `s`: a failure must be negative with the last
    // error set to it (a sentinel last error goes first).
    VResult check(Outcome& o, Step s, const std::string& context,
                  const std::function<VResult()>& call) {
        m_watchdog.step(s);
        VErrorSetLastMPNA(V_E_NOT_FOUND, "sentinel", nullptr, 0, 0, 0);
        const VResult r = call();
        const int i = static_cast<int>(s);
        o.ran[i] = true;
        o.result[i] = r;
        if (r < 0) {
            const LastError e = lastError();
            EXPECT_EQ(e.code, r) << context << ", " << stepName(s) << ": " << e;
            EXPECT_NE(e.message, "sentinel") << context << ", " << stepName(s) << " failed with "
                                             << r << " without setting the last error";
            // Only memory ran out: another code would send the host looking
            // for a fault of its arguments, the camera or the network.
            EXPECT_EQ(r, V_E_OUT_OF_MEMORY) << context << ", " << stepName(s) << ": " << e;
        }
        o.callsAfter[i] = allocationCalls();
        return r;
    }

    // The whole sequence, with the hook set to fail the `n`th allocation
    // (0: none) and with `flags`; undoes whatever was begun.
    Outcome run(uint64_t n, uint32_t flags, const std::string& context) {
        Outcome o;
        // Made before the hook counts: these belong to the test host.
        String directory(host.directory());
        const std::string port = std::to_string(m_camera->port());
        Bag parameters{{L"Ip", "127.0.0.1"}, {L"Port", port.c_str()}};
        m_watchdog.begin(context);
        VHostTestFailAllocationAfter(n, flags);
        const VDeviceManagerInterface& dm = host.table();
        // Once plug has been called the plug-in counts as plugged, also when
        // it failed: unplug always follows.
        const VResult plugged = check(o, Step::Plug, context, [&] { return host.plug(directory); });
        if (plugged >= 0) {
            // The camera file again, unchanged: its device stays.
            check(o, Step::Update, context, [&] { return dm.UpdateDevices(); });
        }
        VDeviceHandle device = nullptr;
        if (plugged >= 0 && check(o, Step::Connect, context, [&] {
                                return dm.Connect(parameters.get(), &device, nullptr);
                            }) >= 0) {
            EXPECT_NE(device, nullptr) << context;
            check(o, Step::Properties, context, [&] {
                VHandle* properties = nullptr;
                uint32_t count = 0;
                const VResult r = dm.GetDeviceProperties(device, &properties, &count);
                VObjectUnrefArray(properties, count);
                return r;
            });
            if (check(o, Step::Start, context, [&] {
                    return dm.StartCapturing(device, CallbackLog::callback, log.context());
                }) >= 0) {
                check(o, Step::Formats, context, [&] {
                    VHandle* formats = nullptr;
                    uint32_t count = 0;
                    const VResult r = dm.GetFormats(device, &formats, &count);
                    VObjectUnrefArray(formats, count);
                    return r;
                });
                for (int i = 0; i < kReads; ++i) {
                    VHandle image = nullptr;
                    const VResult r = check(o, Step::Read, context, [&] {
                        return dm.ReadFrame(device, &image, log.context());
                    });
                    if (r < 0) {
                        EXPECT_EQ(image, nullptr) << context << ", read " << i;
                    }
                    if (image == nullptr) {
                        break; // the capture has ended
                    }
                    const void* pixels = nullptr;
                    size_t size = 0;
                    EXPECT_EQ(VImageGetData(image, &pixels, &size), 0) << context;
                    EXPECT_EQ(size, std::size_t{64 * 48 * 3}) << context << ", read " << i;
                    ++o.pictures;
                    VObjectUnref(image);
                }
            }
            // Stopped even when the start failed: a stop of a device that
            // does not capture is no error.
            check(o, Step::Stop, context, [&] { return dm.StopCapturing(device, log.context()); });
            VBool capturing = 1;
            EXPECT_EQ(dm.IsCapturing(device, &capturing, log.context()), 0) << context;
            EXPECT_EQ(capturing, 0) << context << ": still capturing after the stop";
            check(o, Step::Disconnect, context, [&] { return dm.Disconnect(device, nullptr); });
        }
        check(o, Step::Unplug, context, [&] { return host.unplug(); });
        VHostTestEndAllocationFailures(nullptr, nullptr);
        m_watchdog.end();
        return o;
    }

    ModuleHost host;
    CallbackLog log;
    Watchdog m_watchdog;
    std::unique_ptr<FakeCamera> m_camera;
};

bool failed(const Outcome& o, Step s) {
    return o.ran[static_cast<int>(s)] && o.result[static_cast<int>(s)] < 0;
}

struct Mode {
    const char* name;
    uint32_t flags;
};
const Mode kModes[] = {
    {"the allocation", 0},
    {"the allocation and every one after it", V_HOST_TEST_FAIL_FROM_THEN_ON},
};

TEST_F(AllocationFailures, EveryFailureIsAnErrorAndNothingLeaks) {
    // A run without failures: it works, and it tells how many allocations a
    // sequence makes and where. The first run also makes what the host
    // keeps for good (type objects, module objects), so the counts are taken
    // after it.
    const Outcome warmUp = run(0, 0, "without failures (first)");
    ASSERT_EQ(warmUp.pictures, kReads);
    const LiveCounts baseline = liveCounts();
    const Outcome clean = run(0, 0, "without failures");
    for (int i = 0; i < static_cast<int>(Step::Count); ++i) {
        EXPECT_TRUE(clean.ran[i]) << stepName(static_cast<Step>(i));
        EXPECT_EQ(clean.result[i], 0) << stepName(static_cast<Step>(i)) << ": " << lastError();
    }
    ASSERT_EQ(clean.pictures, kReads);
    ASSERT_EQ(liveCounts(), baseline) << "after a sequence without failures";
    const uint64_t total = clean.callsAfter[static_cast<int>(Step::Unplug)];
    ASSERT_GT(total, 0u);
    // The steps that allocate in the clean run must each be seen failing.
    bool allocates[static_cast<int>(Step::Count)] = {};
    uint64_t before = 0;
    std::string profile;
    for (int i = 0; i < static_cast<int>(Step::Count); ++i) {
        allocates[i] = clean.callsAfter[i] > before;
        profile += std::string(" ") + stepName(static_cast<Step>(i)) + " " +
                   std::to_string(clean.callsAfter[i] - before);
        before = clean.callsAfter[i];
    }
    std::printf("allocations of a sequence: %llu;%s\n", static_cast<unsigned long long>(total),
                profile.c_str());

    for (const Mode& mode : kModes) {
        bool seenFailing[static_cast<int>(Step::Count)] = {};
        int pictures = 0;
        // A few beyond the clean run's count: the capture threads' share
        // varies a little with their timing.
        for (uint64_t n = 1; n <= total + 8; ++n) {
            const std::string context = std::string("failing ") + mode.name + " " +
                                        std::to_string(n) + " of " + std::to_string(total);
            const Outcome o = run(n, mode.flags, context);
            for (int i = 0; i < static_cast<int>(Step::Count); ++i) {
                seenFailing[i] = seenFailing[i] || failed(o, static_cast<Step>(i));
            }
            pictures += o.pictures;
            // Whatever failed, the module can be plugged and unplugged
            // again, and nothing stays behind.
            const LiveCounts after = liveCounts();
            EXPECT_EQ(after, baseline) << context;
            if (::testing::Test::HasFailure()) {
                return; // the first sequence that fails says it all
            }
        }
        // Each step that allocates was reached by the sweep and failed (the
        // undoing steps may well absorb a failure of their own).
        for (int i = 0; i < static_cast<int>(Step::Count); ++i) {
            if (allocates[i] && static_cast<Step>(i) != Step::Stop &&
                static_cast<Step>(i) != Step::Disconnect && static_cast<Step>(i) != Step::Unplug) {
                EXPECT_TRUE(seenFailing[i]) << mode.name << ": no failing allocation made "
                                            << stepName(static_cast<Step>(i)) << " fail";
            }
        }
        // The sequences whose failure came late still delivered pictures.
        EXPECT_GT(pictures, 0) << mode.name;
    }
}

} // namespace
