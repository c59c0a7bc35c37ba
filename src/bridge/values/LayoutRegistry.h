// The layout registry: a NATS JetStream key-value bucket holding every layout a bridge used,
// under its content id, so a consumer decodes any raw sample later, years later too.
#pragma once

#include "bridge/nats/NatsAuthOptions.h"
#include "bridge/values/Layout.h"

#include <string>

namespace bridge::values {

// The bucket the bridges keep their layouts in; its key is the layout's id, its value the
// layout's canonical JSON.
inline constexpr const char* kLayoutBucket = "quarvel_layouts";

// On a connection of its own (to `url` with `auth`): makes the bucket if it is missing and puts
// the layout. False, and one line logged, when the bucket cannot be read, made or written (no
// JetStream, no permission, a server that does not answer). Blocks for at most a connect
// bound and the JetStream requests' wait.
bool keepLayout(const std::string& url, const nats::NatsAuthOptions& auth, const Layout& layout);

} // namespace bridge::values
