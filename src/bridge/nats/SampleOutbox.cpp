// The outbox's queue and its publishing thread. The worker only ever takes the queue's own short
// lock, never natsMutex or nats.c's lock, so a stalled NATS server cannot stop it.
#include "bridge/nats/SampleOutbox.h"

#include "eipScanner/utils/Logger.h"

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge::nats {

SampleOutbox::SampleOutbox(Publish publish) : publish(std::move(publish)) {
    publishingThread = std::thread(&SampleOutbox::run, this);
    publishingThreadId = publishingThread.get_id();
}

SampleOutbox::~SampleOutbox() { finish(); }

bool SampleOutbox::push(std::uint16_t sequence, std::span<const std::uint8_t> data) {
    {
        std::lock_guard lock(mutex);
        if (queue.size() < kCapacity) {
            queue.push_back(Sample{sequence, {data.begin(), data.end()}});
            // The publishing thread sleeps only on an empty queue: waking it for every sample
            // would cost a wake-up each while it is still busy with the earlier ones.
            if (queue.size() == 1) {
                changed.notify_one();
            }
            return true;
        }
    }
    Logger(LogLevel::ERROR) << "NATS outbox full: " << kCapacity << " samples wait for the NATS client";
    return false;
}

void SampleOutbox::finish() {
    {
        std::lock_guard lock(mutex);
        finishing = true;
        changed.notify_one();
    }
    if (publishingThread.joinable()) {
        publishingThread.join();
    }
}

void SampleOutbox::run() {
    std::unique_lock lock(mutex);
    while (true) {
        changed.wait(lock, [this] { return finishing || !queue.empty(); });
        if (queue.empty()) {
            return;  // finishing, and everything queued went out
        }
        Sample sample = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        publish(sample.sequence, sample.data);
        lock.lock();
    }
}

} // namespace bridge::nats
