// The simulated PLC's event lines and control replies, read in tests: a small view over
// nlohmann::json with the look-ups the tests use. Parse errors throw std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

class Json {
public:
    Json() = default;  // null
    explicit Json(nlohmann::json value) : _value(std::move(value)) {}
    static Json parse(std::string_view text);

    bool isNull() const { return _value.is_null(); }
    bool isObject() const { return _value.is_object(); }
    bool has(std::string_view key) const { return _value.is_object() && _value.contains(key); }

    Json operator[](std::string_view key) const;  // null when missing
    Json operator[](std::size_t index) const;
    std::size_t size() const { return _value.is_structured() ? _value.size() : 0; }  // of an array or object

    bool asBool() const;
    double asNumber() const;
    std::int64_t asInt() const;
    // Numbers as they are; strings such as "0x4806" read as hex integers.
    std::int64_t asIntOrHex() const;
    std::string asString() const;
    std::vector<Json> asArray() const;

    std::string dump() const { return _value.dump(); }

private:
    nlohmann::json _value;
};

// Encodes a string as a JSON string literal.
std::string jsonQuote(std::string_view text);

} // namespace testsupport
