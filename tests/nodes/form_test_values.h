#pragma once
// Test helpers: form value maps written as tables.
#include "nodes/form_schema.h"
#include "support/log_capture.h"

#include <initializer_list>
#include <utility>

namespace tarnix::testkit {

// An integer of a number field.
inline QVariant n(qint64 v) {
    return QVariant::fromValue(v);
}
// A text of a text or select field.
inline QVariant t(const char* text) {
    return QString::fromUtf8(text);
}
inline QVariant t(const QString& text) {
    return text;
}

inline FormValues with(FormValues base, std::initializer_list<std::pair<const char*, QVariant>> items) {
    for (const auto& [k, v] : items)
        base.insert(QString::fromUtf8(k), v);
    return base;
}
inline FormValues values(std::initializer_list<std::pair<const char*, QVariant>> items) {
    return with(FormValues(), items);
}

inline QStringList keys(const char* spaceSeparated) {
    return QString::fromUtf8(spaceSeparated).split(u' ', Qt::SkipEmptyParts);
}

// Whether a captured entry holds the text.
inline bool logged(const LogCapture& capture, const QString& text) {
    for (const QString& e : capture.entries())
        if (e.contains(text))
            return true;
    return false;
}

} // namespace tarnix::testkit
