// Credential files read by the bridge itself, for nats.c, which would open a FIFO and wait on it
// with its connection lock held. The secrets read are wiped from memory once used.
#include "bridge/nats/CredentialFile.h"

#include "bridge/nats/NatsAuthOptions.h"

#include <nats/nats.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace bridge::nats {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// Overwrites a secret before its memory goes back to the allocator.
void wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The first armored block ("-----BEGIN ...", the lines, a line starting with "---") for which
// `wanted` holds; empty if none.
template <typename Wanted> std::string_view armoredBlock(std::string_view contents, Wanted wanted) {
    std::size_t at = 0;
    while ((at = contents.find("-----BEGIN", at)) != std::string_view::npos) {
        const std::size_t begin = contents.find('\n', at);
        if (begin == std::string_view::npos) {
            return {};
        }
        const std::size_t end = contents.find("\n---", begin);
        const std::string_view block = trimmed(contents.substr(begin + 1, end == std::string_view::npos
                                                                              ? std::string_view::npos
                                                                              : end - begin));
        if (!block.empty() && wanted(block)) {
            return block;
        }
        at = end == std::string_view::npos ? contents.size() : end + 1;
    }
    return {};
}

bool isSeed(std::string_view text) { return text.front() == 'S'; }

char* copyForNats(const std::string& text) { return ::strdup(text.c_str()); }

// What nats.c's two handlers read: the file names, fixed for the life of the options.
struct IdentityFiles {
    std::string jwtFile;   // creds or user JWT file; empty for an NKey user
    std::string seedFile;  // the seed's file (the creds file itself when it holds both)
};

natsStatus userJwt(char** jwt, char** customErrTxt, void* closure) {
    const auto& files = *static_cast<const IdentityFiles*>(closure);
    std::string contents;
    std::string error;
    if (!readCredentialFile(files.jwtFile, contents, error)) {
        *customErrTxt = copyForNats("user JWT file: " + error);
        return NATS_ERR;
    }
    const std::string found(userJwtOf(contents));
    wipe(contents);
    if (found.empty()) {
        *customErrTxt = copyForNats("user JWT file: no user JWT in it");
        return NATS_ERR;
    }
    *jwt = copyForNats(found);
    return *jwt == nullptr ? NATS_NO_MEMORY : NATS_OK;
}

natsStatus signNonce(char** customErrTxt, unsigned char** signature, int* signatureLength, const char* nonce,
                     void* closure) {
    const auto& files = *static_cast<const IdentityFiles*>(closure);
    std::string contents;
    std::string error;
    if (!readCredentialFile(files.seedFile, contents, error)) {
        *customErrTxt = copyForNats("seed file: " + error);
        return NATS_ERR;
    }
    std::string seed = seedOf(contents);
    wipe(contents);
    const natsStatus status = nats_Sign(seed.c_str(), nonce, signature, signatureLength);
    wipe(seed);
    if (status != NATS_OK) {
        *customErrTxt = copyForNats("seed file: no usable seed in it");
    }
    return status;
}

} // namespace

bool readCredentialFile(const std::string& path, std::string& contents, std::string& error) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) {
        error = "cannot open: " + std::error_code(errno, std::generic_category()).message();
        return false;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (static_cast<std::size_t>(status.st_size) > kMaxCredentialFileBytes) {
        error = "larger than " + std::to_string(kMaxCredentialFileBytes) + " bytes";
        return false;
    }
    // One byte more than the size told: a file that grew since is refused, not cut.
    contents.assign(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < contents.size()) {
        const ssize_t read = ::read(file.fd, contents.data() + got, contents.size() - got);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            error = "cannot read: " + std::error_code(errno, std::generic_category()).message();
            wipe(contents);
            return false;
        }
        if (read == 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    if (got > kMaxCredentialFileBytes) {
        error = "larger than " + std::to_string(kMaxCredentialFileBytes) + " bytes";
        wipe(contents);
        return false;
    }
    contents.resize(got);
    return true;
}

std::string userJwtOf(std::string_view contents) {
    const std::string_view block = armoredBlock(contents, [](std::string_view text) { return !isSeed(text); });
    return std::string(block.empty() ? trimmed(contents) : block);
}

std::string seedOf(std::string_view contents) {
    const std::string_view block = armoredBlock(contents, isSeed);
    return std::string(block.empty() ? trimmed(contents) : block);
}

std::shared_ptr<const void> setIdentityCallbacks(natsOptions* options, const NatsAuthOptions& auth, int& status) {
    auto files = std::make_shared<IdentityFiles>();
    if (!auth.creds.empty()) {
        files->jwtFile = auth.creds;
        files->seedFile = auth.creds;
    } else {
        files->jwtFile = auth.userJwtFile;
        files->seedFile = auth.nkeySeedFile;
    }
    void* closure = files.get();
    status = files->jwtFile.empty() ? natsOptions_SetNKey(options, auth.nkey.c_str(), signNonce, closure)
                                    : natsOptions_SetUserCredentialsCallbacks(options, userJwt, closure, signNonce,
                                                                             closure);
    return files;
}

} // namespace bridge::nats
