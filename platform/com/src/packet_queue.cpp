/*
 * Implements the chunked packet queue. Each Queue_chunk is an anonymous private mapping that holds
 * packets back to back, each as a 32-bit size followed by its bytes; reading starts at m_begin and
 * writing at m_end. Packet_queue appends to its last chunk and reads from its first. It takes a
 * chunk from the shared Chunk_pool when the last one is full, and gives each chunk back once its
 * last packet is popped or the queue is cleared. The pool keeps only standard-size chunks, up to
 * its limit.
 */
#include "packet_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zn {
namespace com {
namespace router {

namespace {

using Size_field = std::uint32_t;

// Rounds up to whole pages, since mmap maps whole pages: with 4096-byte pages, 5000 becomes (5000
// + 4095) / 4096 * 4096 = 8192.
std::size_t page_rounded(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}  // namespace

Queue_chunk::Queue_chunk(std::size_t capacity) : m_capacity(page_rounded(capacity)) {
    void* memory = ::mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure the capacity is still set but the memory stays null, which valid() reports.
    m_memory = memory == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(memory);
}

Queue_chunk::~Queue_chunk() { release(); }

Queue_chunk::Queue_chunk(Queue_chunk&& other) noexcept
    : m_memory(std::exchange(other.m_memory, nullptr)),
      m_capacity(other.m_capacity),
      m_begin(other.m_begin),
      m_end(other.m_end) {}

Queue_chunk& Queue_chunk::operator=(Queue_chunk&& other) noexcept {
    if (this != &other) {
        release();
        m_memory = std::exchange(other.m_memory, nullptr);
        m_capacity = other.m_capacity;
        m_begin = other.m_begin;
        m_end = other.m_end;
    }
    return *this;
}

void Queue_chunk::release() {
    if (m_memory != nullptr) {
        ::munmap(m_memory, m_capacity);
        m_memory = nullptr;
    }
}

// The size field counts too: a chunk with 10 bytes left takes a packet of at most 6 bytes.
bool Queue_chunk::fits(std::size_t size) const { return m_capacity - m_end >= sizeof(Size_field) + size; }

void Queue_chunk::append(const std::uint8_t* data, std::size_t size) {
    const auto field = static_cast<Size_field>(size);
    std::memcpy(m_memory + m_end, &field, sizeof(field));
    std::memcpy(m_memory + m_end + sizeof(field), data, size);
    m_end += sizeof(field) + size;
}

std::pair<const std::uint8_t*, std::size_t> Queue_chunk::front() const {
    Size_field size = 0;
    std::memcpy(&size, m_memory + m_begin, sizeof(size));
    return {m_memory + m_begin + sizeof(size), size};
}

bool Queue_chunk::pop() {
    // The first packet's size is read back from its field to step past it; begin meeting end means
    // the chunk is empty.
    m_begin += sizeof(Size_field) + front().second;
    return m_begin == m_end;
}

Queue_chunk Chunk_pool::take(std::size_t size) {
    if (!m_free.empty() && m_free.back().fits(size)) {
        Queue_chunk chunk = std::move(m_free.back());
        m_free.pop_back();
        return chunk;
    }
    // A fresh chunk holds at least one packet of this size: a 300000-byte packet gets max(262144,
    // 300004) bytes, rounded up to pages.
    return Queue_chunk(std::max(kChunkSize, sizeof(Size_field) + size));
}

void Chunk_pool::give(Queue_chunk chunk) {
    // Chunks of any other capacity, and any beyond the limit, are not kept; the parameter's
    // destructor unmaps them when give returns.
    if (m_free.size() < m_limit && chunk.capacity() == page_rounded(kChunkSize)) {
        chunk.reset();
        m_free.push_back(std::move(chunk));
    }
}

bool Packet_queue::push(const std::uint8_t* data, std::size_t size) {
    if (m_chunks.empty() || !m_chunks.back().fits(size)) {
        Queue_chunk chunk = m_pool->take(size);
        if (!chunk.valid()) {
            return false;
        }
        m_chunks.push_back(std::move(chunk));
    }
    m_chunks.back().append(data, size);
    return true;
}

void Packet_queue::pop() {
    // Only a chunk that has become empty leaves the queue, so every chunk still in it holds a
    // packet.
    if (m_chunks.front().pop()) {
        m_pool->give(std::move(m_chunks.front()));
        m_chunks.pop_front();
    }
}

void Packet_queue::clear() {
    while (!m_chunks.empty()) {
        m_pool->give(std::move(m_chunks.front()));
        m_chunks.pop_front();
    }
}

}  // namespace router
}  // namespace com
}  // namespace zn
