// Reading a credential file (a creds file, a seed, a certificate or key) without ever waiting:
// a path swapped for a FIFO or a device after configure_nats checked it must not hold a connect.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct __natsOptions;

namespace bridge::nats {

struct NatsAuthOptions;

// Larger than any real one (a CA bundle is a few hundred kB, a creds file about 1 kB): a bigger
// file is refused rather than read into memory.
inline constexpr std::size_t kMaxCredentialFileBytes = 1024 * 1024;

// The file's contents into `contents`; false with the reason in `error` (never the path, which
// may be a secret pasted in the wrong place) when it is no regular file, is larger than
// kMaxCredentialFileBytes, or cannot be read. Opened with O_NONBLOCK, so it never waits.
bool readCredentialFile(const std::string& path, std::string& contents, std::string& error);

// The user JWT of a creds or JWT file: the first armored block that is not a seed, or the whole
// text trimmed. The seed of a creds or seed file: the armored block holding it, or the whole text trimmed.
std::string userJwtOf(std::string_view contents);
std::string seedOf(std::string_view contents);

// Has nats.c ask the bridge for the user JWT and the nonce's signature at every connect and
// reconnect, from the files of `auth` read anew each time (so a rotated file is used). The
// returned object must outlive the options and every connection made with them.
std::shared_ptr<const void> setIdentityCallbacks(__natsOptions* options, const NatsAuthOptions& auth, int& status);

} // namespace bridge::nats
