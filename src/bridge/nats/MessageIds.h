// The names an acknowledged sample goes by: its JetStream message id "<run>-<n>" (the stream's
// deduplication key) and the reply subject its acknowledgement comes back on, built without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace bridge::nats {

// 16 lower-case hexadecimal digits drawn at random at each start: the ids of a new run never meet
// those of an earlier one, whatever the sample numbers (which restart at 1 with every run).
class RunId {
public:
    static constexpr std::size_t kDigits = 16;
    // Draws from the system's random source; throws std::runtime_error if it has none.
    static RunId draw();
    explicit RunId(std::uint64_t value);

    std::string_view text() const { return {digits.data(), kDigits}; }

private:
    std::array<char, kDigits> digits{};
};

// "<run>-<n>" for one sample after another, rewritten in place: the run's digits are written once.
class MessageIdText {
public:
    explicit MessageIdText(const RunId& run);
    // NUL-terminated, valid until the next call.
    const char* of(std::uint64_t n);

private:
    static constexpr std::size_t kNumberDigits = 20;  // any 64-bit number
    std::array<char, RunId::kDigits + 1 + kNumberDigits + 1> text{};
};

// "<prefix>.<k>" for the reply subject of one send, the prefix (an inbox) given once.
class ReplySubject {
public:
    // The prefix is cut to what leaves room for the number; an inbox is far shorter.
    explicit ReplySubject(std::string_view prefix);
    const char* of(std::uint64_t k);
    std::string_view prefix() const { return {text.data(), prefixLength}; }
    // The k of a subject made by of(), or nothing when it is not one of this prefix's.
    bool parse(std::string_view subject, std::uint64_t& k) const;

private:
    static constexpr std::size_t kCapacity = 128;
    std::array<char, kCapacity> text{};
    std::size_t prefixLength = 0;
};

} // namespace bridge::nats
