// Field by field against the block last sent, so that a slow drift adds up until it passes the
// deadband instead of hiding under it sample by sample.
#include "bridge/values/ChangeFilter.h"

#include "bridge/values/Decode.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace bridge::values {
namespace {

// The value a deadband is measured on, in the field's unit; nothing for NaN and infinities.
std::optional<double> numberOf(const Value& value) {
    switch (value.kind) {
    case Value::Kind::Signed: return static_cast<double>(value.signedValue);
    case Value::Kind::Unsigned: return static_cast<double>(value.unsignedValue);
    case Value::Kind::Real32: return static_cast<double>(value.real32);
    case Value::Kind::Real64: return value.real64;
    default: return std::nullopt;
    }
}

} // namespace

ChangeFilter::ChangeFilter(const Layout& layout, std::vector<std::optional<double>> deadbands,
                           Clock::duration maxInterval)
    : layout(layout), deadbands(std::move(deadbands)), maxInterval(maxInterval) {
    lastSent.reserve(layout.size());
}

bool ChangeFilter::changed(const Field& field, std::optional<double> deadband,
                           std::span<const std::uint8_t> data) const {
    const std::span<const std::uint8_t> last(lastSent);
    const bool now = present(field, data), before = present(field, last);
    if (now != before) return true;
    if (!now) return false;
    if (field.type == FieldType::BOOL) {
        for (std::uint32_t i = 0; i < field.count; ++i) {
            if (readElement(field, data, i).boolean != readElement(field, last, i).boolean) return true;
        }
        return false;
    }
    if (field.type == FieldType::SHORT_STRING) {
        // The characters past its length are not the string's: only length and text count.
        const std::size_t length = std::min<std::size_t>(data[field.offset], field.count);
        return data[field.offset] != last[field.offset] ||
               !std::equal(data.begin() + field.offset + 1, data.begin() + field.offset + 1 + length,
                           last.begin() + field.offset + 1);
    }
    if (!deadband) {
        return !std::equal(data.begin() + field.offset, data.begin() + field.offset + field.span(),
                           last.begin() + field.offset);
    }
    for (std::uint32_t i = 0; i < field.count; ++i) {
        const std::optional<double> value = numberOf(readElement(field, data, i));
        const std::optional<double> sent = numberOf(readElement(field, last, i));
        if (value.has_value() != sent.has_value()) return true;
        if (value && std::fabs(*value - *sent) > *deadband) return true;
    }
    return false;
}

bool ChangeFilter::admit(std::span<const std::uint8_t> data, Clock::time_point now) {
    bool send = !anySent || now - lastSentAt >= maxInterval;
    const std::vector<Field>& fields = layout.fields();
    for (std::size_t i = 0; !send && i < fields.size(); ++i) {
        send = changed(fields[i], deadbands[i], data);
    }
    if (send) {
        // Only the layout's bytes are ever compared: a longer block keeps its tail out.
        lastSent.assign(data.begin(), data.begin() + std::min<std::size_t>(data.size(), layout.size()));
        anySent = true;
        lastSentAt = now;
    }
    return send;
}

} // namespace bridge::values
