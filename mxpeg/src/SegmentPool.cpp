#include <mxpeg/SegmentPool.h>

#include <algorithm>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include <mxm/mxmException.h>

namespace mx {

SegmentPool::SegmentPool(std::size_t spares) : m_limit(std::min(spares, kMaxSpares)) {}

SegmentPool::~SegmentPool() {
    for (std::size_t i = 0; i < m_count; ++i)
        free(m_spares[i].data);
}

void SegmentPool::free(unsigned char* data) {
    std::size_t bytes = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::size_t i = 0; i < m_mappings.size(); ++i) {
            if (m_mappings[i].data == data) {
                bytes = m_mappings[i].bytes;
                m_mappings[i] = m_mappings.back();
                m_mappings.pop_back();
                break;
            }
        }
    }
    if (bytes != 0) {
        ::munmap(data, bytes);
    } else {
        delete[] data;
    }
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
    // The buffers not lent out, this one among them.
    const bool overBudget = m_budget != 0 && m_made - std::min(m_made, m_lent) > m_budget;
    if (m_count < m_limit && capacity > 0 && !overBudget) {
        m_spares[m_count++] = Spare{data, capacity};
        return;
    }
    if (m_made > 0)
        --m_made;
    lock.unlock();
    free(data);
}

std::unique_ptr<unsigned char[]> SegmentPool::make(std::uint64_t capacity) {
    if (mapped()) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        if (capacity == 0 || capacity > SIZE_MAX - page) {
            throw std::bad_alloc();
        }
        const std::size_t bytes = (static_cast<std::size_t>(capacity) + page - 1) / page * page;
        std::lock_guard<std::mutex> guard(m_lock);
        m_mappings.reserve(m_mappings.size() + 1); // before the mapping: nothing to undo
        void* data =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) {
            throw std::bad_alloc();
        }
        m_mappings.push_back(Mapping{static_cast<unsigned char*>(data), bytes});
        ++m_made;
        ++m_madeInAll;
        return std::unique_ptr<unsigned char[]>(static_cast<unsigned char*>(data));
    }
    auto data = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(capacity));
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_made;
    ++m_madeInAll;
    return data;
}

void SegmentPool::discard(unsigned char* data) {
    if (data == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_made > 0)
            --m_made;
    }
    free(data);
}

void SegmentPool::lend() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_lent;
}

void SegmentPool::giveLent(unsigned char* data, std::uint64_t capacity) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_lent > 0)
            --m_lent;
    }
    give(data, capacity);
}

void SegmentPool::setBudget(std::size_t buffers) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_budget = buffers;
}

void SegmentPool::setMapped(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_mapped = on;
}

bool SegmentPool::mapped() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mapped;
}

std::size_t SegmentPool::buffers() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_made;
}

std::uint64_t SegmentPool::madeInAll() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_madeInAll;
}

std::size_t SegmentPool::lent() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lent;
}

std::size_t SegmentPool::spares() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}

} // namespace mx
