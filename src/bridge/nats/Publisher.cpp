// The publisher's outbox, from its start to its finish, what it counts, and how a forked child
// lets go of a parent's publisher.
#include "bridge/nats/Publisher.h"

#include "bridge/nats/ConnectionEvents.h"
#include "bridge/nats/ConnectionReopener.h"
#include "bridge/nats/SampleOutbox.h"
#include "eipScanner/utils/Logger.h"

#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge::nats {

Publisher::Publisher(std::string url, std::string subject, bool binary)
    : url(std::move(url)), subject(std::move(subject)), binary(binary) {}

Publisher::~Publisher() {
    if (opened) {
        close();
    }
}

void Publisher::startOutbox() {
    outbox = std::make_unique<SampleOutbox>([this](std::uint16_t sequence, std::span<const std::uint8_t> data) {
        if (!publishOne(sequence, data)) {
            Logger(LogLevel::WARNING) << "Failed to publish data to NATS";
        }
        waiting.fetch_sub(1);
    });
}

bool Publisher::push(std::uint16_t sequence, std::span<const std::uint8_t> data) {
    // A sample the full outbox refuses never reaches a publish call: the outbox counts it and its
    // "outbox full" lines report it, so the worker writes no line per refused sample.
    waiting.fetch_add(1);  // before the push: the publishing thread may take it at once
    if (!outbox || !outbox->push(sequence, data)) {
        waiting.fetch_sub(1);
        refused.fetch_add(1);
        return false;
    }
    return true;
}

void Publisher::finishOutbox() {
    if (!outbox) {
        return;
    }
    outbox->finish();
    outbox.reset();
    refused.fetch_add(waiting.exchange(0));  // what finish() could not hand over in time
}

void Publisher::abandon() {
    // What the child's copy must never destroy: nats.c, the outbox and the reopener would wait
    // for threads that exist only in the parent. Leaked on purpose: the child ends with its copies.
    struct ParentsResources {
        __natsConnection* connection;
        __natsOptions* options;
        std::shared_ptr<ConnectionEvents> events;
        std::unique_ptr<ConnectionReopener> reopener;
        std::unique_ptr<SampleOutbox> outbox;
    };
    [[maybe_unused]] const auto* leaked = std::make_unique<ParentsResources>(ParentsResources{
        connection, options, std::move(events), std::move(reopener), std::move(outbox)}).release();
    connection = nullptr;
    options = nullptr;
    eventsShown.store(nullptr);
    opened = false;
}

const char* Publisher::connectionState() const {
    const std::shared_ptr<ConnectionEvents> shown = eventsShown.load();
    return !shown                    ? "none"
           : shown->closedForGood()  ? "closed"
           : shown->isReconnecting() ? "reconnecting"
                                     : "connected";
}

std::uint64_t Publisher::clientBuffered() const {
    const std::shared_ptr<ConnectionEvents> shown = eventsShown.load();
    return shown ? shown->bufferedCount() : 0;
}

} // namespace bridge::nats
