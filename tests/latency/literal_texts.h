#pragma once
#include <QString>
#include <QStringList>
#include <initializer_list>

namespace tarnix::testkit {

// Texts from literals (the build forbids the implicit conversion).
inline QStringList texts(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* t : list)
        out << QString::fromUtf8(t);
    return out;
}

} // namespace tarnix::testkit
