// Just enough JSON to read the simulated PLC's event lines and control replies in tests.
// Parse errors throw std::runtime_error naming the offset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace eipScanner::test {

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json, std::less<>>;

    Json() = default;  // null
    static Json parse(std::string_view text);

    bool isNull() const { return std::holds_alternative<std::monostate>(_value); }
    bool isObject() const { return std::holds_alternative<Object>(_value); }
    bool has(std::string_view key) const;

    const Json& operator[](std::string_view key) const;  // null when missing
    const Json& operator[](std::size_t index) const;
    std::size_t size() const;  // of an array or object

    bool asBool() const;
    double asNumber() const;
    std::int64_t asInt() const;
    // Numbers as they are; strings such as "0x4806" read as hex integers.
    std::int64_t asIntOrHex() const;
    const std::string& asString() const;
    const Array& asArray() const;

    std::string dump() const;

private:
    std::variant<std::monostate, bool, double, std::string, Array, Object> _value;

    friend class JsonParser;
};

// Encodes a string as a JSON string literal.
std::string jsonQuote(std::string_view text);

} // namespace eipScanner::test
