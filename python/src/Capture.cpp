// A capture: its reading thread, the hand-over of pictures to the Python
// thread that asks for them, and the stop.

#include <chrono>
#include <cmath>
#include <utility>

#include <VCore.h>

#include "Native.h"

namespace halden {

namespace {

// How often a stop repeats its StopCapturing while the start has not
// returned: before the plug-in has taken the start, a stop does nothing.
constexpr std::chrono::milliseconds kStopRepeat{20};

std::int64_t microsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

} // namespace

Frame::~Frame() {
    VObjectUnref(image);
}

Capture::Capture(std::shared_ptr<Camera> camera)
    : m_camera(std::move(camera)), m_dm(m_camera->host().dm()), m_device(m_camera->device()) {}

Capture::~Capture() {
    // The Python object is gone; the thread must not outlive this object.
    stopNoGil();
}

void Capture::start() {
    m_thread = std::thread([this] { run(); });
    try {
        waitInterruptibly(
            m_mutex, m_cv, [this] { return m_started; }, std::nullopt);
    } catch (...) {
        // Ctrl-C during the start: end the start, then let KeyboardInterrupt go.
        stop();
        throw;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_error) {
        std::exception_ptr error = std::exchange(m_error, nullptr);
        lock.unlock();
        stop();
        std::rethrow_exception(error);
    }
}

void Capture::run() {
    std::unique_ptr<hostapp::CaptureSession> session;
    try {
        session =
            std::make_unique<hostapp::CaptureSession>(m_dm, m_device, m_camera->name(), &m_context);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = std::current_exception();
        m_started = true;
        m_ended = true;
        m_cv.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_width = session->width();
        m_height = session->height();
        m_started = true;
        m_cv.notify_all();
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_requested || m_stopping; });
            if (m_stopping) {
                break;
            }
        }
        auto picture = std::make_unique<hostapp::CapturedPicture>();
        std::exception_ptr error;
        bool got = false;
        try {
            got = session->next(*picture);
        } catch (const hostapp::UnusableImage&) {
            continue; // the capture goes on; the request stands
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requested = false;
        m_hasResult = true;
        if (got) {
            m_picture = std::move(picture);
        } else {
            m_error = error; // none: the camera ended the stream
            m_ended = true;
        }
        m_cv.notify_all();
        if (m_ended) {
            break;
        }
    }
    session.reset(); // StopCapturing when still capturing
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_cv.notify_all();
}

std::shared_ptr<Frame> Capture::read(std::optional<double> timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) {
        if (!std::isfinite(*timeout) || *timeout < 0) {
            throw py::value_error("timeout must be a number of seconds, 0 or more");
        }
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::min(*timeout, 1e9)));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return nullptr;
        }
        if (!m_hasResult) {
            if (m_ended) {
                return nullptr;
            }
            if (!m_requested) {
                m_requested = true;
                m_cv.notify_all();
            }
        }
    }
    const bool ready = waitInterruptibly(
        m_mutex, m_cv, [this] { return m_hasResult || m_ended; }, deadline);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!ready) {
        throw Error(ErrorKind::Timeout,
                    m_camera->name() + ": no picture within " +
                        py::str(py::float_(*timeout)).cast<std::string>() + " s",
                    V_E_TIMEOUT);
    }
    if (!m_hasResult) {
        return nullptr; // stopped
    }
    m_hasResult = false;
    if (!m_picture) {
        if (std::exception_ptr error = std::exchange(m_error, nullptr)) {
            lock.unlock();
            std::rethrow_exception(error);
        }
        return nullptr;
    }
    std::unique_ptr<hostapp::CapturedPicture> picture = std::move(m_picture);
    lock.unlock();
    auto frame = std::make_shared<Frame>();
    VObjectGet(picture->image(), &frame->image);
    frame->pixels = picture->rgb();
    frame->width = picture->width();
    frame->height = picture->height();
    frame->bytesPerRow = picture->bytesPerRow();
    frame->sequence = picture->sequence();
    frame->dropped = picture->picturesDropped();
    frame->timeMicros = microsSinceEpoch(picture->wallTime());
    frame->ctx = picture->ctx();
    return frame;
}

bool Capture::running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable() && !m_ended && !m_stopping;
}

void Capture::stop() {
    py::gil_scoped_release noGil;
    stopNoGil();
}

void Capture::stopNoGil() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_cv.notify_all();
    if (!m_thread.joinable()) {
        return;
    }
    // StopCapturing with the capture's context wakes a start that waits for
    // its first picture and a ReadFrame that waits for the next; repeated
    // until the start has returned, as a stop before the plug-in took the
    // start does nothing.
    while (!m_ended) {
        lock.unlock();
        hostapp::CaptureSession::interruptStart(m_dm, m_device, &m_context);
        lock.lock();
        m_cv.wait_for(lock, kStopRepeat, [this] { return m_ended; });
    }
    lock.unlock();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

} // namespace halden
