#pragma once
// Test helpers: form value maps written as tables, and a log capture for the life of a scope.
#include "core/app_logger.h"
#include "nodes/form_schema.h"

#include <initializer_list>
#include <utility>

namespace tarnix::testing {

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

struct LogCapture {
    LogCapture() { AppLogger::instance().startCapture(); }
    ~LogCapture() { AppLogger::instance().stopCapture(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    QStringList entries() const { return AppLogger::instance().capturedEntries(); }
    bool has(const QString& text) const {
        for (const QString& e : entries())
            if (e.contains(text))
                return true;
        return false;
    }
};

} // namespace tarnix::testing
