// A small recursive-descent JSON parser for test fixtures; numbers are doubles (exact up to
// 2^53, enough for the simulator's counters and IDs, which it prints as hex strings anyway).
#include "Json.h"

#include <cstdlib>
#include <stdexcept>

namespace eipScanner::test {

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : _text(text) {}

    Json document() {
        Json value = parseValue();
        skipSpace();
        if (_pos != _text.size()) fail("trailing characters");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(_pos) + " in: " +
                                 std::string(_text.substr(0, 200)));
    }
    void skipSpace() {
        while (_pos < _text.size() && (_text[_pos] == ' ' || _text[_pos] == '\n' || _text[_pos] == '\r' || _text[_pos] == '\t')) ++_pos;
    }
    char peek() {
        skipSpace();
        if (_pos >= _text.size()) fail("unexpected end");
        return _text[_pos];
    }
    void expect(std::string_view word) {
        if (_text.substr(_pos, word.size()) != word) fail("expected " + std::string(word));
        _pos += word.size();
    }

    Json parseValue() {
        Json result;
        const char c = peek();
        if (c == '{') {
            ++_pos;
            Json::Object object;
            if (peek() == '}') {
                ++_pos;
            } else {
                for (;;) {
                    if (peek() != '"') fail("expected a key");
                    std::string key = parseString();
                    if (peek() != ':') fail("expected ':'");
                    ++_pos;
                    object.emplace(std::move(key), parseValue());
                    const char next = peek();
                    ++_pos;
                    if (next == '}') break;
                    if (next != ',') fail("expected ',' or '}'");
                }
            }
            result._value = std::move(object);
        } else if (c == '[') {
            ++_pos;
            Json::Array array;
            if (peek() == ']') {
                ++_pos;
            } else {
                for (;;) {
                    array.push_back(parseValue());
                    const char next = peek();
                    ++_pos;
                    if (next == ']') break;
                    if (next != ',') fail("expected ',' or ']'");
                }
            }
            result._value = std::move(array);
        } else if (c == '"') {
            result._value = parseString();
        } else if (c == 't') {
            expect("true");
            result._value = true;
        } else if (c == 'f') {
            expect("false");
            result._value = false;
        } else if (c == 'n') {
            expect("null");
        } else {
            const std::string rest(_text.substr(_pos, 64));
            char* end = nullptr;
            const double number = std::strtod(rest.c_str(), &end);
            if (end == rest.c_str()) fail("unexpected character");
            _pos += static_cast<std::size_t>(end - rest.c_str());
            result._value = number;
        }
        return result;
    }

    std::string parseString() {
        ++_pos;  // opening quote
        std::string out;
        while (_pos < _text.size() && _text[_pos] != '"') {
            char c = _text[_pos++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (_pos >= _text.size()) fail("bad escape");
            c = _text[_pos++];
            switch (c) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                const unsigned code = static_cast<unsigned>(std::stoul(std::string(_text.substr(_pos, 4)), nullptr, 16));
                _pos += 4;
                if (code < 0x80) {
                    out.push_back(static_cast<char>(code));
                } else if (code < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                } else {
                    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                }
                break;
            }
            default: out.push_back(c);
            }
        }
        if (_pos >= _text.size()) fail("unterminated string");
        ++_pos;
        return out;
    }

    std::string_view _text;
    std::size_t _pos = 0;
};

Json Json::parse(std::string_view text) { return JsonParser(text).document(); }

bool Json::has(std::string_view key) const {
    const auto* object = std::get_if<Object>(&_value);
    return object != nullptr && object->find(key) != object->end();
}

const Json& Json::operator[](std::string_view key) const {
    static const Json null;
    const auto* object = std::get_if<Object>(&_value);
    if (object == nullptr) return null;
    const auto found = object->find(key);
    return found == object->end() ? null : found->second;
}

const Json& Json::operator[](std::size_t index) const {
    const auto& array = asArray();
    if (index >= array.size()) throw std::runtime_error("JSON: index out of range");
    return array[index];
}

std::size_t Json::size() const {
    if (const auto* array = std::get_if<Array>(&_value)) return array->size();
    if (const auto* object = std::get_if<Object>(&_value)) return object->size();
    return 0;
}

bool Json::asBool() const {
    if (const auto* value = std::get_if<bool>(&_value)) return *value;
    throw std::runtime_error("JSON: not a boolean: " + dump());
}

double Json::asNumber() const {
    if (const auto* value = std::get_if<double>(&_value)) return *value;
    throw std::runtime_error("JSON: not a number: " + dump());
}

std::int64_t Json::asInt() const { return static_cast<std::int64_t>(asNumber()); }

std::int64_t Json::asIntOrHex() const {
    if (const auto* text = std::get_if<std::string>(&_value)) return std::stoll(*text, nullptr, 0);
    return asInt();
}

const std::string& Json::asString() const {
    if (const auto* value = std::get_if<std::string>(&_value)) return *value;
    throw std::runtime_error("JSON: not a string: " + dump());
}

const Json::Array& Json::asArray() const {
    if (const auto* value = std::get_if<Array>(&_value)) return *value;
    throw std::runtime_error("JSON: not an array: " + dump());
}

std::string jsonQuote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::string Json::dump() const {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                const auto whole = static_cast<std::int64_t>(value);
                return static_cast<double>(whole) == value ? std::to_string(whole) : std::to_string(value);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return jsonQuote(value);
            } else if constexpr (std::is_same_v<T, Array>) {
                std::string out = "[";
                for (std::size_t i = 0; i < value.size(); ++i) out += (i ? "," : "") + value[i].dump();
                return out + "]";
            } else {
                std::string out = "{";
                bool first = true;
                for (const auto& [key, item] : value) {
                    out += (first ? "" : ",") + jsonQuote(key) + ":" + item.dump();
                    first = false;
                }
                return out + "}";
            }
        },
        _value);
}

} // namespace eipScanner::test
