#pragma once
// The ports the kernel hands out by itself: to outgoing connections, to sockets that send unbound and
// to binds at port 0. Tests may narrow that range to make a collision happen on purpose, but only in
// a network namespace of their own (as root every test has one), never the machine's.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <utility>

namespace tarnix::testkit {

inline const QString kKernelPortRangeFile = QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range");

// The range as /proc tells, or Linux's default.
inline std::pair<int, int> kernelPortRange() {
    QFile f(kKernelPortRangeFile);
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = f.readAll().simplified().split(' ');
        bool a = false, b = false;
        if (parts.size() == 2) {
            const int low = parts[0].toInt(&a), high = parts[1].toInt(&b);
            if (a && b && 0 < low && low <= high && high <= 65535)
                return {low, high};
        }
    }
    return {32768, 60999};
}

// Narrows the range for as long as it lives; isSet() is false (and nothing changed) outside a network
// namespace of the process's own or where the range cannot be written.
class NarrowedPortRange {
public:
    NarrowedPortRange(int first, int last) {
        const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
        if (own.isEmpty() || own == QFile::symLinkTarget(QStringLiteral("/proc/1/ns/net")))
            return;
        const auto [low, high] = kernelPortRange();
        m_saved = QByteArray::number(low) + '\t' + QByteArray::number(high);
        m_set = write(QByteArray::number(first) + '\t' + QByteArray::number(last));
    }
    ~NarrowedPortRange() {
        if (m_set)
            write(m_saved);
    }
    NarrowedPortRange(const NarrowedPortRange&) = delete;
    NarrowedPortRange& operator=(const NarrowedPortRange&) = delete;

    bool isSet() const { return m_set; }

private:
    static bool write(const QByteArray& range) {
        QFile f(kKernelPortRangeFile);
        return f.open(QIODevice::WriteOnly) && f.write(range) == range.size();
    }
    QByteArray m_saved;
    bool m_set = false;
};

} // namespace tarnix::testkit
