// The outbox's ring and its publishing thread. The worker only ever takes the ring's own short
// lock, never natsMutex or nats.c's lock, so a stalled NATS server cannot stop it.
#include "bridge/nats/SampleOutbox.h"

#include "eipScanner/utils/Logger.h"

#include <pthread.h>

#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge::nats {

static_assert((SampleOutbox::kCapacity & (SampleOutbox::kCapacity - 1)) == 0, "the ring doubles up to its capacity");
static_assert((SampleOutbox::kFirstRingSize & (SampleOutbox::kFirstRingSize - 1)) == 0, "the ring doubles");

SampleOutbox::SampleOutbox(Publish publish) : publish(std::move(publish)), ring(kFirstRingSize) {
    publishingThread = std::thread(&SampleOutbox::run, this);
    publishingThreadId = publishingThread.get_id();
}

SampleOutbox::~SampleOutbox() { finish(); }

bool SampleOutbox::push(std::uint16_t sequence, std::span<const std::uint8_t> data) {
    bool wakePublisher = false;
    {
        std::unique_lock lock(mutex);
        if (queued == ring.size() && !makeRoom()) {
            lock.unlock();
            noteRefused();
            return false;
        }
        Slot& slot = ring[(oldest + queued) & (ring.size() - 1)];
        slot.sequence = sequence;
        slot.bytes.assign(data.begin(), data.end());  // within the capacity kept from earlier samples
        ++queued;
        wakePublisher = std::exchange(publisherAsleep, false);
    }
    // Outside the lock, so the woken thread does not at once wait for it.
    if (wakePublisher) {
        queuedOrFinishing.notify_one();
    }
    return true;
}

bool SampleOutbox::makeRoom() {
    if (ring.size() >= kCapacity) {
        return false;
    }
    // The ring is full, so every slot is queued: they move over in queue order, buffers and all
    // (a buffer the publishing thread reads from moves with its slot and stays where it is).
    std::vector<Slot> larger(ring.size() * 2);
    for (std::size_t i = 0; i < ring.size(); ++i) {
        larger[i] = std::move(ring[(oldest + i) & (ring.size() - 1)]);
    }
    ring = std::move(larger);
    oldest = 0;
    return true;
}

void SampleOutbox::noteRefused() {
    ++refusedSinceLine;
    const auto now = std::chrono::steady_clock::now();
    if (fullLineWritten && now - lastFullLine < kFullLinePeriod) {
        return;
    }
    Logger(LogLevel::ERROR) << "NATS outbox full: " << kCapacity << " samples wait for the NATS client count="
                            << refusedSinceLine;
    refusedSinceLine = 0;
    lastFullLine = now;
    fullLineWritten = true;
}

void SampleOutbox::finish() {
    {
        std::lock_guard lock(mutex);
        finishing = true;
    }
    queuedOrFinishing.notify_one();
    if (publishingThread.joinable()) {
        publishingThread.join();
    }
}

void SampleOutbox::run() {
    // Named so that a profile or `top -H` tells it from the worker.
    pthread_setname_np(pthread_self(), "quarvel-outbox");
    std::unique_lock lock(mutex);
    while (true) {
        if (queued == 0) {
            if (finishing) {
                return;  // everything queued went out
            }
            publisherAsleep = true;
            queuedOrFinishing.wait(lock, [this] { return queued != 0 || finishing; });
            publisherAsleep = false;
            continue;
        }
        const Slot& slot = ring[oldest];
        const std::uint16_t sequence = slot.sequence;
        const std::span<const std::uint8_t> data(slot.bytes);
        lock.unlock();
        publish(sequence, data);
        lock.lock();
        oldest = (oldest + 1) & (ring.size() - 1);
        --queued;
    }
}

} // namespace bridge::nats
