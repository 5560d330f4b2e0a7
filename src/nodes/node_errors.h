#pragma once
#include "core/error_text.h"

#include <QString>
#include <stdexcept>

namespace tarnix {

// A refused argument, e.g. a share link that cannot be read. The message is one fixed English text
// that callers may show or match.
class ArgumentError : public std::invalid_argument {
public:
    explicit ArgumentError(const QString& message)
        : std::invalid_argument(message.toStdString())
        , m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A JSON value of the wrong type or a missing required key.
class TypeError : public std::runtime_error {
public:
    explicit TypeError(const QString& message)
        : std::runtime_error(message.toStdString())
        , m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

// The text a result map carries for a caught error; a refused argument reads the way the platform
// names it ("Invalid argument(s): " and the refusal).
inline QString errorMessageOf(const std::exception& e) {
    if (const auto* a = dynamic_cast<const ArgumentError*>(&e))
        return QStringLiteral("Invalid argument(s): ") + a->message();
    return errorText(e);
}

} // namespace tarnix
