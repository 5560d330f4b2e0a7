#pragma once
// The IPv4 sockets of this network namespace as the kernel lists them in /proc/net/tcp and
// /proc/net/udp: each one's local address and port, its state and its inode (which ties it to the
// descriptors of the process that holds it).
#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QtEndian>

namespace tarnix::testkit {

struct ProcSocket {
    QHostAddress address;
    quint16 port = 0;
    int state = 0; // for TCP: 6 is TIME_WAIT
    QByteArray inode;
};

// table: "tcp" or "udp". Empty when the table cannot be read.
inline QList<ProcSocket> procSockets(const QString& table) {
    QList<ProcSocket> sockets;
    QFile f(QStringLiteral("/proc/net/") + table);
    if (!f.open(QIODevice::ReadOnly))
        return sockets;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() <= 9)
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        bool a = false, p = false, s = false;
        if (local.size() != 2)
            continue;
        // The address is printed as the 32-bit word its bytes make in memory order.
        const quint32 word = local[0].toUInt(&a, 16);
        const quint16 port = quint16(local[1].toUInt(&p, 16));
        const int state = fields[3].toInt(&s, 16);
        if (a && p && s)
            sockets << ProcSocket{QHostAddress(qFromBigEndian(word)), port, state, fields[9]};
    }
    return sockets;
}

} // namespace tarnix::testkit
