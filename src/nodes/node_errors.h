#pragma once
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

} // namespace tarnix
