// The outbox between the worker and NATS: order kept, a publisher that waits never holds up the
// one that pushes, a full queue refuses with a line, and finish() hands over everything queued.
#include "bridge/nats/SampleOutbox.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using bridge::nats::SampleOutbox;
using eipScanner::utils::LogLevel;

// A publisher that can be held, as nats.c holds a publish during a reconnect attempt.
struct HeldPublisher {
    std::mutex mutex;
    std::condition_variable released;
    bool held = true;
    std::vector<std::uint16_t> published;

    SampleOutbox::Publish publish() {
        return [this](std::uint16_t sequence, const std::vector<std::uint8_t>&) {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return !held; });
            published.push_back(sequence);
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        released.notify_all();
    }
};

TEST(SampleOutbox, PushNeverWaitsForAHeldPublisherAndFinishDeliversAllInOrder) {
    HeldPublisher publisher;
    SampleOutbox outbox(publisher.publish());
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint16_t sequence = 0; sequence < 1000; ++sequence) {
        ASSERT_TRUE(outbox.push(sequence, std::vector<std::uint8_t>{0x01, 0x02}));
    }
    // 1,000 pushes while the publisher is stuck: the bound is generous, a wait would be unbounded.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    publisher.release();
    outbox.finish();

    ASSERT_EQ(publisher.published.size(), 1000u);
    for (std::uint16_t sequence = 0; sequence < 1000; ++sequence) {
        EXPECT_EQ(publisher.published[sequence], sequence);
    }
}

TEST(SampleOutbox, AFullQueueRefusesTheSampleWithALine) {
    testsupport::LogCapture log;
    HeldPublisher publisher;
    SampleOutbox outbox(publisher.publish());
    // One sample is taken by the held publisher, the rest fill the queue.
    std::size_t accepted = 0;
    while (accepted < SampleOutbox::kCapacity + 1 && outbox.push(1, {})) {
        ++accepted;
    }
    EXPECT_GE(accepted, SampleOutbox::kCapacity);
    EXPECT_LE(accepted, SampleOutbox::kCapacity + 1);
    EXPECT_FALSE(outbox.push(2, {}));
    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), (testsupport::LogEntry{LogLevel::ERROR, "NATS outbox full: 32768 samples wait for the NATS client"}));
    publisher.release();
    outbox.finish();
    EXPECT_EQ(publisher.published.size(), accepted);
}

} // namespace
