/*
 * Reduces a decoded JSON value to a signed 64-bit integer, saturating at the ends of the range and
 * falling back to 0.
 */
#include "engine/value_conversions.h"

#include <QString>
#include <cmath>
#include <limits>

namespace tarnix {

namespace {
// Casting NaN or an out-of-range double to an integer is undefined behaviour, so those cases are
// settled before the cast.
std::int64_t fromReal(double d) {
    if (std::isnan(d) || std::isinf(d))
        return 0;
    d = std::trunc(d);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (d >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}
} // namespace

std::int64_t toIntSafe(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above the signed maximum would turn negative in a plain conversion.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float())
        return fromReal(value.get<double>());
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        bool ok = false;
        // The integer reading comes first because a double has 53 significant bits:
        // "9007199254740993" would lose its last digit. "12.9" fails here and gives 12 through
        // fromReal().
        const qlonglong asInt = text.toLongLong(&ok);
        if (ok)
            return asInt;
        const double asReal = text.toDouble(&ok);
        // toDouble accepts "inf" and "nan"; fromReal turns both into 0.
        return ok ? fromReal(asReal) : 0;
    }
    return 0;
}

} // namespace tarnix
