// The one byte reader and writer of the layer: every wire field is encoded and decoded here,
// little-endian unless the call says big-endian (the sockaddr item). No pointer casts anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace eipScanner::utils {

// Appends to a caller-owned vector, so a reused vector keeps its capacity (no allocation).
class BufferWriter {
public:
    explicit BufferWriter(std::vector<std::uint8_t>& out) : _out(out) {}

    BufferWriter& u8(std::uint8_t value) {
        _out.push_back(value);
        return *this;
    }
    BufferWriter& u16le(std::uint16_t value) {
        _out.push_back(static_cast<std::uint8_t>(value));
        _out.push_back(static_cast<std::uint8_t>(value >> 8));
        return *this;
    }
    BufferWriter& u32le(std::uint32_t value) {
        u16le(static_cast<std::uint16_t>(value));
        return u16le(static_cast<std::uint16_t>(value >> 16));
    }
    BufferWriter& u64le(std::uint64_t value) {
        u32le(static_cast<std::uint32_t>(value));
        return u32le(static_cast<std::uint32_t>(value >> 32));
    }
    BufferWriter& u16be(std::uint16_t value) {
        _out.push_back(static_cast<std::uint8_t>(value >> 8));
        _out.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    BufferWriter& u32be(std::uint32_t value) {
        u16be(static_cast<std::uint16_t>(value >> 16));
        return u16be(static_cast<std::uint16_t>(value));
    }
    BufferWriter& bytes(std::span<const std::uint8_t> data) {
        _out.insert(_out.end(), data.begin(), data.end());
        return *this;
    }
    BufferWriter& zeros(std::size_t count) {
        _out.insert(_out.end(), count, 0);
        return *this;
    }

private:
    std::vector<std::uint8_t>& _out;
};

// Reads from a byte view. A read past the end yields 0 and marks the reader failed; callers
// read a whole structure, then check ok() once. Never throws, never allocates.
class BufferReader {
public:
    explicit BufferReader(std::span<const std::uint8_t> data) : _data(data) {}

    std::uint8_t u8() { return take(1) ? _data[_pos - 1] : 0; }
    std::uint16_t u16le() {
        if (!take(2)) return 0;
        return static_cast<std::uint16_t>(_data[_pos - 2] | (_data[_pos - 1] << 8));
    }
    std::uint32_t u32le() {
        const std::uint32_t low = u16le();
        const std::uint32_t high = u16le();
        return low | (high << 16);
    }
    std::uint64_t u64le() {
        const std::uint64_t low = u32le();
        const std::uint64_t high = u32le();
        return low | (high << 32);
    }
    std::uint16_t u16be() {
        if (!take(2)) return 0;
        return static_cast<std::uint16_t>((_data[_pos - 2] << 8) | _data[_pos - 1]);
    }
    std::uint32_t u32be() {
        const std::uint32_t high = u16be();
        const std::uint32_t low = u16be();
        return (high << 16) | low;
    }
    // A view of the next `count` bytes (empty and failed if fewer remain).
    std::span<const std::uint8_t> bytes(std::size_t count) {
        if (!take(count)) return {};
        return _data.subspan(_pos - count, count);
    }
    void skip(std::size_t count) { take(count); }

    std::size_t remaining() const { return _data.size() - _pos; }
    std::size_t position() const { return _pos; }
    bool ok() const { return _ok; }
    // Read completely and without running short.
    bool atEnd() const { return _ok && _pos == _data.size(); }

private:
    bool take(std::size_t count) {
        if (!_ok || count > _data.size() - _pos) {
            _ok = false;
            return false;
        }
        _pos += count;
        return true;
    }

    std::span<const std::uint8_t> _data;
    std::size_t _pos = 0;
    bool _ok = true;
};

} // namespace eipScanner::utils
