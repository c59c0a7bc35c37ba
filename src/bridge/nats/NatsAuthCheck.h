// Refuses NATS authentication and TLS options that can never work, when they are given rather than
// at some later start: a file that is missing or unreadable, options that do not go together.
#pragma once

#include "bridge/nats/NatsAuthOptions.h"

namespace bridge::nats {

// Throws std::invalid_argument naming the option ("configure_nats: tls_ca: ..."); the text holds
// paths at most, never a file's contents or a key other than a public one. Files are opened but
// not read: their contents are nats.c's to judge at connect, so they may still be replaced.
void checkAuthOptions(const NatsAuthOptions& auth);

} // namespace bridge::nats
