#pragma once
// The shared logger under one component tag, for the files whose every line carries the same tag.
#include "core/app_logger.h"

#include <QString>
#include <optional>

namespace tarnix {

class TaggedLog {
public:
    explicit TaggedLog(QString tag)
        : m_tag(std::move(tag)) {}
    void debug(const QString& m) const { AppLogger::instance().debug(m, m_tag); }
    void info(const QString& m) const { AppLogger::instance().info(m, m_tag); }
    void warn(const QString& m) const { AppLogger::instance().warn(m, m_tag); }
    void error(const QString& m, const std::optional<QString>& detail = std::nullopt) const {
        AppLogger::instance().error(m, m_tag, detail);
    }

private:
    QString m_tag;
};

} // namespace tarnix
