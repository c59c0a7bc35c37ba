// A layout: the named, typed fields of a T->O data block, checked once when it is made, with the
// content id that names it wherever its values go. Immutable once built; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::values {

// The CIP elementary types as device manuals and EDS files name them.
enum class FieldType : std::uint8_t {
    BOOL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, REAL, LREAL, BYTE, WORD, DWORD, LWORD, SHORT_STRING,
};

// One field as the caller describes it; what is absent stays empty.
struct FieldSpec {
    std::string name{};
    std::optional<std::string> type{};
    std::optional<std::int64_t> offset{};
    std::optional<std::int64_t> bit{};
    std::optional<std::int64_t> count{};
    std::optional<double> scale{};
    std::optional<double> add{};
    std::string unit{};
    std::string description{};
};

struct Field {
    std::string name;
    FieldType type;
    std::uint32_t offset;  // first byte
    std::uint8_t bit;      // BOOL: bit of the first element in the byte at offset
    std::uint32_t count;   // elements; SHORT_STRING: its room in characters
    double scale;
    double add;
    std::string unit;
    std::string description;

    // value = raw x scale + add, as a float, for the numeric types; else the raw value as it is.
    bool scaled() const { return scale != 1.0 || add != 0.0; }
    // Bytes from offset that must be present to read the whole field.
    std::uint32_t span() const;
};

class Layout {
public:
    // Checks every field; throws std::invalid_argument with one line naming the first field
    // that can never be read (see fieldLabel for how a field is named).
    explicit Layout(std::span<const FieldSpec> specs);

    const std::vector<Field>& fields() const { return fieldList; }
    // One past the last byte any field reads.
    std::uint32_t size() const { return bytesNeeded; }
    // The one-line line naming the first field past a data block of `t2oSize` bytes, or nothing.
    std::optional<std::string> pastSize(std::uint32_t t2oSize) const;
    // Sorted keys, every key present, no blanks: the text the content id is made from.
    const std::string& canonicalJson() const { return canonical; }
    // The first 16 bytes of the SHA-256 of canonicalJson(), in 32 lower-case hex digits.
    const std::string& id() const { return contentId; }
    // The field of that name, or null.
    const Field* find(std::string_view name) const;

private:
    std::vector<Field> fieldList;
    std::uint32_t bytesNeeded = 0;
    std::string canonical;
    std::string contentId;
};

// How a refusal names a field: layout[2] "gross" (or layout[2] while it has no usable name).
std::string fieldLabel(std::size_t index, std::string_view name);
// The type's name as written in a layout.
std::string_view typeName(FieldType type);
// The size of one element in bytes (BOOL: 0, it is a bit; SHORT_STRING: its length byte).
std::uint32_t elementSize(FieldType type);
// SINT to LREAL: the types a scale, an add and a deadband apply to.
bool isNumber(FieldType type);
// The shortest text that reads back to the same double (to_chars), -0 written as 0.
void appendShortest(std::string& out, double value);
void appendShortest(std::string& out, float value);

// `text` (UTF-8 as given) as a JSON string: quotes, backslashes and control characters escaped.
void appendJsonString(std::string& out, std::string_view text);

} // namespace bridge::values
