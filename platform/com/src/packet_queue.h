// The packets that wait in comrouterd for one connection.  They are copied
// into memory mapped for the queues alone, in chunks: a chunk that has been
// sent, or whose queue is dropped, goes back to a small pool for the next
// queue and beyond it to the system at once.  So what a connection that never
// read held is given back without trimming the heap (which can hold up the
// daemon for seconds once the heap is large), and busy queues do not map and
// unmap memory all the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace zn {
namespace com {
namespace router {

// One mapping of kChunkSize bytes (more for a larger packet): packets
// stored one after the other, each as its size followed by its bytes.
class Queue_chunk {
public:
    // Maps the memory; valid() tells whether that worked.
    explicit Queue_chunk(std::size_t capacity);
    ~Queue_chunk();
    Queue_chunk(Queue_chunk&& other) noexcept;
    Queue_chunk& operator=(Queue_chunk&& other) noexcept;
    Queue_chunk(const Queue_chunk&) = delete;
    Queue_chunk& operator=(const Queue_chunk&) = delete;

    bool valid() const { return m_memory != nullptr; }
    std::size_t capacity() const { return m_capacity; }
    bool fits(std::size_t size) const;
    void append(const std::uint8_t* data, std::size_t size);
    std::pair<const std::uint8_t*, std::size_t> front() const;
    // Drops the first packet; true when none is left.
    bool pop();
    // Empty again.
    void reset() { m_begin = m_end = 0; }

private:
    void release();

    std::uint8_t* m_memory = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_begin = 0;  // the first packet
    std::size_t m_end = 0;    // after the last one
};

constexpr std::size_t kChunkSize = 256 * 1024;

// Empty chunks of kChunkSize kept mapped for the queues, at most `limit`.
class Chunk_pool {
public:
    explicit Chunk_pool(std::size_t limit) : m_limit(limit) {}
    // An empty chunk for a packet of the size; invalid when no memory could
    // be mapped.
    Queue_chunk take(std::size_t size);
    // Keeps the chunk for the next take, or unmaps it.
    void give(Queue_chunk chunk);

private:
    std::size_t m_limit;
    std::vector<Queue_chunk> m_free;
};

class Packet_queue {
public:
    explicit Packet_queue(Chunk_pool& pool) : m_pool(&pool) {}
    ~Packet_queue() { clear(); }
    Packet_queue(Packet_queue&&) = default;
    Packet_queue& operator=(Packet_queue&&) = default;
    Packet_queue(const Packet_queue&) = delete;
    Packet_queue& operator=(const Packet_queue&) = delete;

    bool empty() const { return m_chunks.empty(); }
    // Appends a copy of the packet; false when no memory could be mapped.
    bool push(const std::uint8_t* data, std::size_t size);
    // The first packet; the queue must not be empty.
    std::pair<const std::uint8_t*, std::size_t> front() const { return m_chunks.front().front(); }
    void pop();
    void clear();

private:
    Chunk_pool* m_pool;
    std::deque<Queue_chunk> m_chunks;
};

}  // namespace router
}  // namespace com
}  // namespace zn
