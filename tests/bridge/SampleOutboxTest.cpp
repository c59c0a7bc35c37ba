// The outbox between the worker and NATS: order and bytes kept while the ring grows under a held
// publisher, no wake-up lost, a full queue counts its refusals and the publishing thread reports
// every one of them, finish() hands over all.
#include "bridge/nats/SampleOutbox.h"

#include "FakeTime.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bridge::nats::SampleOutbox;
using eipScanner::utils::LogLevel;

// Sample bytes that tell each sequence apart, in a length that varies from sample to sample.
std::vector<std::uint8_t> sampleBytes(std::uint16_t sequence) {
    std::vector<std::uint8_t> bytes(1 + sequence % 97);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(sequence * 31 + i);
    }
    return bytes;
}

// A publisher that can be held, as nats.c holds a publish during a reconnect attempt. It reads
// the bytes only after the hold, so they must still be valid then.
struct HeldPublisher {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    std::vector<std::uint16_t> sequences;
    std::vector<std::vector<std::uint8_t>> samples;

    SampleOutbox::Publish publish() {
        return [this](std::uint16_t sequence, std::span<const std::uint8_t> data) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return !held; });
            sequences.push_back(sequence);
            samples.emplace_back(data.begin(), data.end());
            changed.notify_all();
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return sequences.size() >= count; });
    }
};

TEST(SampleOutbox, PushNeverWaitsForAHeldPublisherAndFinishDeliversAllInOrderByteExact) {
    HeldPublisher publisher;
    SampleOutbox outbox(publisher.publish());
    // Far more than the first ring holds: the ring grows while the publisher holds a view of the
    // first sample's bytes.
    constexpr std::uint16_t kSamples = 5000;
    static_assert(kSamples > 4 * SampleOutbox::kFirstRingSize);
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint16_t sequence = 0; sequence < kSamples; ++sequence) {
        ASSERT_TRUE(outbox.push(sequence, sampleBytes(sequence)));
    }
    // Pushes while the publisher is stuck: the bound is generous, a wait would be unbounded.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    publisher.release();
    outbox.finish();

    ASSERT_EQ(publisher.sequences.size(), kSamples);
    for (std::uint16_t sequence = 0; sequence < kSamples; ++sequence) {
        ASSERT_EQ(publisher.sequences[sequence], sequence);
        ASSERT_EQ(publisher.samples[sequence], sampleBytes(sequence)) << "sequence " << sequence;
    }
}

TEST(SampleOutbox, EverySampleGoesOutWithoutAnotherPushToWakeThePublisher) {
    // Each push waits for its own publish: a lost wake-up leaves the sample queued and the wait
    // runs out. Pushes land both while the publisher sleeps and while it is about to.
    HeldPublisher publisher;
    publisher.release();
    SampleOutbox outbox(publisher.publish());
    constexpr std::uint16_t kSamples = 3000;
    for (std::uint16_t sequence = 0; sequence < kSamples; ++sequence) {
        ASSERT_TRUE(outbox.push(sequence, sampleBytes(sequence)));
        ASSERT_TRUE(publisher.waitForCount(sequence + 1u)) << "sample " << sequence << " stayed queued";
        if (sequence % 3 == 0) {
            std::this_thread::sleep_for(50us);  // lets the publisher fall asleep now and then
        }
    }
    outbox.finish();
    ASSERT_EQ(publisher.sequences.size(), kSamples);
    EXPECT_EQ(publisher.samples.back(), sampleBytes(kSamples - 1));
}

std::vector<std::uint64_t> fullLineCounts(const testsupport::LogCapture& log) {
    std::vector<std::uint64_t> counts;
    for (const auto& entry : log.entries()) {
        if (entry.text.starts_with("NATS outbox full: 32768 samples wait for the NATS client count=")) {
            EXPECT_EQ(entry.level, LogLevel::ERROR);
            counts.push_back(std::stoull(entry.text.substr(entry.text.rfind('=') + 1)));
        }
    }
    return counts;
}

TEST(SampleOutbox, AFullQueueOnlyCountsRefusalsAndThePublisherReportsEveryOne) {
    testsupport::LogCapture log;
    testsupport::FakeTime time;
    std::atomic<bool> held{true};
    std::atomic<int> publishes{0};
    SampleOutbox* box = nullptr;
    constexpr int kRefusingPublishes = 30;
    // Held first, as nats.c holds a publish during a reconnect attempt. Then each of the first 30
    // publishes takes 100 ms of the outbox's time, while the worker pushes until one sample is
    // refused (the queue is full while the sample under way keeps its slot).
    SampleOutbox outbox(
        [&](std::uint16_t, std::span<const std::uint8_t>) {
            while (held.load()) std::this_thread::yield();
            if (++publishes <= kRefusingPublishes) {
                while (box->push(4, sampleBytes(4))) {
                }
                time.advance(100ms);
            }
        },
        time);
    box = &outbox;
    std::size_t accepted = 0;
    while (accepted < SampleOutbox::kCapacity + 1 && outbox.push(1, sampleBytes(1))) {
        ++accepted;
    }
    EXPECT_EQ(accepted, SampleOutbox::kCapacity);
    // Refusals spread over more than a line period while the publisher is held: the pushing
    // thread writes nothing for them.
    std::uint64_t refused = 1;
    for (int round = 0; round < 3; ++round) {
        for (int refusal = 0; refusal < 100; ++refusal) {
            refused += !outbox.push(2, sampleBytes(2));
        }
        time.advance(500ms);
    }
    EXPECT_EQ(refused, 301u);
    EXPECT_TRUE(fullLineCounts(log).empty()) << testsupport::describe(log.entries());

    // Once free, the publisher writes a line at once, then one whenever a second has passed since
    // the last (after its 11th and 21st publish, 100 ms each), and the rest when the queue runs
    // empty: together every refused sample.
    held = false;
    outbox.finish();
    EXPECT_EQ(fullLineCounts(log), (std::vector<std::uint64_t>{302, 10, 10, 9})) << testsupport::describe(log.entries());
    EXPECT_EQ(publishes.load(), static_cast<int>(SampleOutbox::kCapacity) + kRefusingPublishes - 1);
}

TEST(SampleOutbox, FinishHandsOverForABoundedTimeThenDropsAndCountsTheRest) {
    testsupport::LogCapture log;
    testsupport::FakeTime time;
    std::atomic<std::size_t> published{0};
    std::atomic<bool> held{true};
    // A NATS client that holds every publish for 5 ms, as one that waits for its lock on each: on
    // the outbox's time, which moves only here. The first publish waits until finish() has begun.
    SampleOutbox outbox(
        [&](std::uint16_t, std::span<const std::uint8_t>) {
            while (held.load()) std::this_thread::yield();
            time.advance(5ms);
            ++published;
        },
        time);
    constexpr std::size_t kQueued = 3000;  // 15 s of publishing
    for (std::size_t sample = 0; sample < kQueued; ++sample) {
        ASSERT_TRUE(outbox.push(static_cast<std::uint16_t>(sample), sampleBytes(1)));
    }
    const std::uint64_t readsBefore = time.reads();
    std::thread finishing([&] { outbox.finish(); });
    // Only finish() reads the time while the first publish is held: once it has, its bound is set.
    while (time.reads() == readsBefore) std::this_thread::yield();
    held = false;
    finishing.join();

    // 5 s of 5 ms publishes: the one under way when finish() began and 999 more; the rest dropped.
    EXPECT_EQ(published.load(), 1000u);
    const auto lines = log.find(LogLevel::ERROR, "NATS outbox not emptied within 5s of stop: samples dropped count=");
    ASSERT_EQ(lines.size(), 1u) << testsupport::describe(log.entries());
    EXPECT_EQ(lines.front(), "NATS outbox not emptied within 5s of stop: samples dropped count=2000");
}

} // namespace
