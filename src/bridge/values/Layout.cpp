// Builds and checks a layout: every refusal is one line naming the field, and a layout that is
// accepted can always be read from a block of its size. The content id is a SHA-256 (OpenSSL).
#include "bridge/values/Layout.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bridge::values {
namespace {

struct TypeInfo {
    std::string_view name;
    FieldType type;
    std::uint32_t size;
};

constexpr std::array<TypeInfo, 16> kTypes{{
    {"BOOL", FieldType::BOOL, 0},   {"SINT", FieldType::SINT, 1},   {"INT", FieldType::INT, 2},
    {"DINT", FieldType::DINT, 4},   {"LINT", FieldType::LINT, 8},   {"USINT", FieldType::USINT, 1},
    {"UINT", FieldType::UINT, 2},   {"UDINT", FieldType::UDINT, 4}, {"ULINT", FieldType::ULINT, 8},
    {"REAL", FieldType::REAL, 4},   {"LREAL", FieldType::LREAL, 8}, {"BYTE", FieldType::BYTE, 1},
    {"WORD", FieldType::WORD, 2},   {"DWORD", FieldType::DWORD, 4}, {"LWORD", FieldType::LWORD, 8},
    {"SHORT_STRING", FieldType::SHORT_STRING, 1},
}};

// Names become JSON keys and plant file keys: kept to what never needs quoting or escaping.
constexpr std::size_t kLongestName = 64;
// A field's offset, and its end, lie within the largest T->O block a connection can carry.
constexpr std::int64_t kLargestOffset = 65535;
constexpr std::int64_t kLargestCount = 65535;
constexpr std::int64_t kLargestStringRoom = 255;  // what its length byte can say
constexpr std::size_t kIdBytes = 16;

bool usableName(std::string_view name) {
    if (name.empty() || name.size() > kLongestName) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string knownTypes() {
    std::string text;
    for (const TypeInfo& info : kTypes) {
        if (!text.empty()) text += ", ";
        text += info.name;
    }
    return text;
}

[[noreturn]] void refuse(std::size_t index, std::string_view name, const std::string& problem) {
    throw std::invalid_argument(fieldLabel(index, name) + ": " + problem);
}

std::string byteRange(std::uint32_t first, std::uint32_t span) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(first + span - 1);
}

std::string sha256Prefix(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < kIdBytes) {
        throw std::runtime_error("SHA-256 of the layout failed");
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

Field checkField(std::size_t index, const FieldSpec& spec) {
    const std::string& name = spec.name;
    if (name.empty()) refuse(index, "", "no name");
    if (!usableName(name)) {
        refuse(index, "", "name \"" + name + "\" unusable: a letter or _ first, then letters, digits and _, at most " +
                              std::to_string(kLongestName));
    }
    if (!spec.type) refuse(index, name, "no type");
    const auto info = std::find_if(kTypes.begin(), kTypes.end(), [&](const TypeInfo& t) { return t.name == *spec.type; });
    if (info == kTypes.end()) refuse(index, name, "unknown type \"" + *spec.type + "\" (known: " + knownTypes() + ")");
    const FieldType type = info->type;
    if (!spec.offset) refuse(index, name, "no offset");
    if (*spec.offset < 0 || *spec.offset > kLargestOffset) {
        refuse(index, name, "offset " + std::to_string(*spec.offset) + " outside 0-" + std::to_string(kLargestOffset));
    }
    if (type == FieldType::BOOL) {
        if (!spec.bit) refuse(index, name, "BOOL needs bit (0-7)");
        if (*spec.bit < 0 || *spec.bit > 7) refuse(index, name, "bit " + std::to_string(*spec.bit) + " outside 0-7");
    } else if (spec.bit) {
        refuse(index, name, "bit applies to BOOL only, not " + std::string(info->name));
    }
    std::int64_t count = spec.count.value_or(1);
    if (type == FieldType::SHORT_STRING) {
        if (!spec.count) refuse(index, name, "SHORT_STRING needs count (its room in characters, 0-255)");
        if (count < 0 || count > kLargestStringRoom) {
            refuse(index, name, "count " + std::to_string(count) + " outside 0-255 for SHORT_STRING");
        }
    } else if (count < 1 || count > kLargestCount) {
        refuse(index, name, "count " + std::to_string(count) + " outside 1-" + std::to_string(kLargestCount));
    }
    for (const auto& [key, given] : {std::pair{"scale", spec.scale}, std::pair{"add", spec.add}}) {
        if (!given) continue;
        if (!isNumber(type)) {
            refuse(index, name, std::string(key) + " applies to numbers only (SINT to LREAL), not " + std::string(info->name));
        }
        if (!std::isfinite(*given)) refuse(index, name, std::string(key) + " must be a finite number");
    }
    Field field{name, type, static_cast<std::uint32_t>(*spec.offset), static_cast<std::uint8_t>(spec.bit.value_or(0)),
                static_cast<std::uint32_t>(count), spec.scale.value_or(1.0), spec.add.value_or(0.0), spec.unit,
                spec.description};
    if (field.offset + field.span() - 1 > static_cast<std::uint32_t>(kLargestOffset)) {
        refuse(index, name, byteRange(field.offset, field.span()) + " past the largest block of 65536 bytes");
    }
    return field;
}

} // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;  // UTF-8 as given
        }
    }
    out += '"';
}

std::uint32_t Field::span() const {
    if (type == FieldType::BOOL) return (bit + count + 7) / 8;
    if (type == FieldType::SHORT_STRING) return 1 + count;
    return elementSize(type) * count;
}

std::string fieldLabel(std::size_t index, std::string_view name) {
    std::string label = "layout[" + std::to_string(index) + "]";
    if (!name.empty()) label += " \"" + std::string(name) + "\"";
    return label;
}

std::string_view typeName(FieldType type) { return kTypes[static_cast<std::size_t>(type)].name; }
std::uint32_t elementSize(FieldType type) { return kTypes[static_cast<std::size_t>(type)].size; }

bool isNumber(FieldType type) {
    switch (type) {
    case FieldType::SINT: case FieldType::INT: case FieldType::DINT: case FieldType::LINT:
    case FieldType::USINT: case FieldType::UINT: case FieldType::UDINT: case FieldType::ULINT:
    case FieldType::REAL: case FieldType::LREAL:
        return true;
    default:
        return false;
    }
}

void appendShortest(std::string& out, double value) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value == 0.0 ? 0.0 : value);
    out.append(digits, result.ptr);
}

void appendShortest(std::string& out, float value) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value == 0.0f ? 0.0f : value);
    out.append(digits, result.ptr);
}

Layout::Layout(std::span<const FieldSpec> specs) {
    if (specs.empty()) throw std::invalid_argument("layout: no fields");
    fieldList.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        Field field = checkField(i, specs[i]);
        for (std::size_t j = 0; j < fieldList.size(); ++j) {
            const Field& other = fieldList[j];
            if (other.name == field.name) refuse(i, field.name, "name used before by " + fieldLabel(j, ""));
            const bool bothBits = field.type == FieldType::BOOL && other.type == FieldType::BOOL;
            // A BOOL names a bit of another field's bytes (a status word and its bits); two BOOLs
            // must not name the same bit, nor two other fields share a byte.
            if (bothBits) {
                const std::uint64_t first = field.offset * 8ull + field.bit, otherFirst = other.offset * 8ull + other.bit;
                if (first < otherFirst + other.count && otherFirst < first + field.count) {
                    refuse(i, field.name, "bits overlap " + fieldLabel(j, other.name));
                }
            } else if (field.type != FieldType::BOOL && other.type != FieldType::BOOL &&
                       field.offset < other.offset + other.span() && other.offset < field.offset + field.span()) {
                refuse(i, field.name, byteRange(field.offset, field.span()) + " overlap " + fieldLabel(j, other.name) +
                                          " (" + byteRange(other.offset, other.span()) + ")");
            }
        }
        bytesNeeded = std::max(bytesNeeded, field.offset + field.span());
        fieldList.push_back(std::move(field));
    }

    canonical = "[";
    for (const Field& field : fieldList) {
        if (canonical.size() > 1) canonical += ',';
        canonical += "{\"add\":";
        appendShortest(canonical, field.add);
        canonical += ",\"bit\":";
        canonical += field.type == FieldType::BOOL ? std::to_string(field.bit) : "null";
        canonical += ",\"count\":" + std::to_string(field.count) + ",\"description\":";
        appendJsonString(canonical, field.description);
        canonical += ",\"name\":";
        appendJsonString(canonical, field.name);
        canonical += ",\"offset\":" + std::to_string(field.offset) + ",\"scale\":";
        appendShortest(canonical, field.scale);
        canonical += ",\"type\":";
        appendJsonString(canonical, typeName(field.type));
        canonical += ",\"unit\":";
        appendJsonString(canonical, field.unit);
        canonical += '}';
    }
    canonical += ']';
    contentId = sha256Prefix(canonical);
}

std::optional<std::string> Layout::pastSize(std::uint32_t t2oSize) const {
    for (std::size_t i = 0; i < fieldList.size(); ++i) {
        const Field& field = fieldList[i];
        if (field.offset + field.span() > t2oSize) {
            return fieldLabel(i, field.name) + ": " + byteRange(field.offset, field.span()) + " past t2o_size " +
                   std::to_string(t2oSize);
        }
    }
    return std::nullopt;
}

const Field* Layout::find(std::string_view name) const {
    for (const Field& field : fieldList) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

} // namespace bridge::values
