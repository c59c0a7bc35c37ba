// The hand-over between the worker thread and NATS: the worker queues each sample and returns to
// the PLC at once; a thread of the outbox publishes them in order and is the one that waits when
// nats.c holds its connection lock (a write to a stalled server, a reconnect attempt).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace bridge::nats {

class SampleOutbox {
public:
    // About 8 s at 4,000 samples/s: more than the longest time nats.c holds its lock (one connect
    // timeout of 5 s), so nothing is dropped here while nats.c still buffers.
    static constexpr std::size_t kCapacity = 32768;
    using Publish = std::function<void(std::uint16_t sequence, const std::vector<std::uint8_t>& data)>;

    // Starts the publishing thread; `publish` runs on it for every sample, in queue order.
    explicit SampleOutbox(Publish publish);
    // finish(), if not done yet.
    ~SampleOutbox();

    SampleOutbox(const SampleOutbox&) = delete;
    SampleOutbox& operator=(const SampleOutbox&) = delete;

    // Queues a copy of the sample; false (and a log line) when the queue is full.
    bool push(std::uint16_t sequence, std::span<const std::uint8_t> data);
    // Publishes what is queued, then ends the thread. Call from one thread, not from `publish`.
    void finish();
    bool onPublishingThread() const { return std::this_thread::get_id() == publishingThreadId; }

private:
    struct Sample {
        std::uint16_t sequence;
        std::vector<std::uint8_t> data;
    };
    void run();

    const Publish publish;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Sample> queue;
    bool finishing = false;
    std::thread::id publishingThreadId;
    std::thread publishingThread;  // last: starts once everything above exists
};

} // namespace bridge::nats
