#pragma once
// A value that tells its listeners when it changes: the shared state that several views follow
// (the running flag and progress of a test, for instance). Listeners connect to changed().
#include <QObject>
#include <utility>

namespace tarnix {

class ValueNotifierBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void changed();
};

template <typename T> class ValueNotifier : public ValueNotifierBase {
public:
    explicit ValueNotifier(T initial = {}, QObject* parent = nullptr)
        : ValueNotifierBase(parent)
        , m_value(std::move(initial)) {}

    const T& value() const { return m_value; }
    // Notifies only when the value is a different one.
    void setValue(T value) {
        if (value == m_value)
            return;
        m_value = std::move(value);
        Q_EMIT changed();
    }

private:
    T m_value;
};

} // namespace tarnix
