/*
 * Keeps a bounded stack of picture buffers for reuse: give() parks a buffer, and take() hands out
 * the one parked last. A parked buffer belongs to the pool until take() passes it on or the
 * destructor frees it. The mutex guards the stack, and the array delete in give() runs after it is
 * released.
 */
#include <mxpeg/SegmentPool.h>

#include <algorithm>

#include <mxm/mxmException.h>

namespace mx {

SegmentPool::SegmentPool(std::size_t spares) : m_limit(std::min(spares, kMaxSpares)) {}

SegmentPool::~SegmentPool() {
    for (std::size_t i = 0; i < m_count; ++i)
        delete[] m_spares[i].data;
}

std::unique_ptr<unsigned char[]> SegmentPool::take(std::uint64_t& capacity) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_count == 0) {
        capacity = 0;
        return nullptr;
    }
    const Spare spare = m_spares[--m_count];
    capacity = spare.capacity;
    return std::unique_ptr<unsigned char[]>(spare.data);
}

void SegmentPool::give(unsigned char* data, std::uint64_t capacity) {
    if (data == nullptr)
        return;
    std::unique_lock<std::mutex> lock(m_lock);
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_spares[i].data == data) {
            lock.unlock();
            mxmTerminalFailure("picture buffer given back twice");
        }
    }
    // Zero capacity is freed, as take() uses 0 to report an empty pool.
    if (m_count < m_limit && capacity > 0) {
        m_spares[m_count++] = Spare{data, capacity};
        return;
    }
    lock.unlock();
    delete[] data;
}

std::size_t SegmentPool::spares() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}

} // namespace mx
