// The look-ups of Json over nlohmann::json; a wrong type names the value in the error.
#include "Json.h"

#include <stdexcept>

namespace testsupport {

namespace {

[[noreturn]] void wrongType(std::string_view wanted, const Json& value) {
    throw std::runtime_error("JSON: not " + std::string(wanted) + ": " + value.dump());
}

} // namespace

Json Json::parse(std::string_view text) {
    try {
        return Json(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(std::string("JSON: ") + error.what() + " in: " + std::string(text.substr(0, 200)));
    }
}

Json Json::operator[](std::string_view key) const {
    if (!_value.is_object()) return {};
    const auto found = _value.find(key);
    return found == _value.end() ? Json{} : Json(*found);
}

Json Json::operator[](std::size_t index) const {
    if (!_value.is_array()) wrongType("an array", *this);
    if (index >= _value.size()) throw std::runtime_error("JSON: index out of range");
    return Json(_value[index]);
}

bool Json::asBool() const {
    if (!_value.is_boolean()) wrongType("a boolean", *this);
    return _value.get<bool>();
}

double Json::asNumber() const {
    if (!_value.is_number()) wrongType("a number", *this);
    return _value.get<double>();
}

std::int64_t Json::asInt() const {
    if (_value.is_number_integer()) return _value.get<std::int64_t>();
    return static_cast<std::int64_t>(asNumber());
}

std::int64_t Json::asIntOrHex() const {
    if (_value.is_string()) return std::stoll(_value.get<std::string>(), nullptr, 0);
    return asInt();
}

std::string Json::asString() const {
    if (!_value.is_string()) wrongType("a string", *this);
    return _value.get<std::string>();
}

std::vector<Json> Json::asArray() const {
    if (!_value.is_array()) wrongType("an array", *this);
    return {_value.begin(), _value.end()};
}

std::string jsonQuote(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

} // namespace testsupport
