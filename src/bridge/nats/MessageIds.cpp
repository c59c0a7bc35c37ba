// Message ids and reply subjects. The run id comes from the system's random source, so that two
// bridges started at the same moment, or a bridge and its own restart, never share ids.
#include "bridge/nats/MessageIds.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace bridge::nats {

RunId RunId::draw() {
    std::uint64_t value = 0;
    ssize_t got = 0;
    do {
        got = ::getrandom(&value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof value)) {
        throw std::system_error(errno, std::generic_category(), "cannot draw a run id");
    }
    return RunId(value);
}

RunId::RunId(std::uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kDigits; ++i) {
        digits[kDigits - 1 - i] = kHex[(value >> (4 * i)) & 0xf];
    }
}

MessageIdText::MessageIdText(const RunId& run) {
    std::ranges::copy(run.text(), text.begin());
    text[RunId::kDigits] = '-';
}

const char* MessageIdText::of(std::uint64_t n) {
    char* const numberStart = text.data() + RunId::kDigits + 1;
    const auto end = std::to_chars(numberStart, text.data() + text.size() - 1, n).ptr;
    *end = '\0';
    return text.data();
}

ReplySubject::ReplySubject(std::string_view prefix) {
    static constexpr std::size_t kNumberRoom = 1 + 20 + 1;  // '.', any 64-bit number, NUL
    prefixLength = std::min(prefix.size(), kCapacity - kNumberRoom);
    std::memcpy(text.data(), prefix.data(), prefixLength);
    text[prefixLength] = '.';
}

const char* ReplySubject::of(std::uint64_t k) {
    char* const numberStart = text.data() + prefixLength + 1;
    const auto end = std::to_chars(numberStart, text.data() + text.size() - 1, k).ptr;
    *end = '\0';
    return text.data();
}

bool ReplySubject::parse(std::string_view subject, std::uint64_t& k) const {
    if (subject.size() <= prefixLength + 1 || subject.substr(0, prefixLength) != prefix() ||
        subject[prefixLength] != '.') {
        return false;
    }
    const char* const first = subject.data() + prefixLength + 1;
    const char* const last = subject.data() + subject.size();
    const auto [end, error] = std::from_chars(first, last, k);
    return error == std::errc{} && end == last;
}

} // namespace bridge::nats
