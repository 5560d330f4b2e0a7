// The ports the kit picks for the servers a test starts stay free until those servers bind them, even
// while other sockets are handed ports by the kernel: the client cores of earlier rows still send on
// kcp and connect out meanwhile. Here the kernel gets a narrow range to hand out, which clients'
// sockets then take whole.
#undef QT_NO_CAST_FROM_ASCII
#include "support/core_kit/core_kit.h"
#include "support/port_range.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <memory>
#include <vector>

using namespace tarnix::corekit;

namespace {

constexpr int kRangeFirst = 42000;
constexpr int kRangeSize = 16;

} // namespace

class TestCoreKitPorts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        m_range =
            std::make_unique<tarnix::testkit::NarrowedPortRange>(kRangeFirst, kRangeFirst + kRangeSize - 1);
        if (!m_range->isSet())
            QSKIP("narrows the kernel's port range: only in a network namespace of its own");
    }
    void cleanup() { m_range.reset(); }

    void pickedPortsOutlastClientsSockets_data() {
        QTest::addColumn<bool>("udp");
        QTest::newRow("tcp server, clients connecting out") << false;
        QTest::newRow("udp server, clients sending") << true;
    }
    void pickedPortsOutlastClientsSockets() {
        QFETCH(bool, udp);
        const quint16 picked = udp ? freeUdpPort() : freePort();
        QVERIFY(picked != 0);
        QVERIFY(picked != (udp ? freeUdpPort() : freePort()));
        // Clients take every port the kernel hands out (one more attempt than there are).
        QTcpServer sink; // on a port of its own, outside the range
        QVERIFY(sink.listen(QHostAddress::LocalHost, kRangeFirst - 10));
        std::vector<std::unique_ptr<QAbstractSocket>> clients;
        for (int i = 0; i <= kRangeSize; ++i) {
            if (udp) {
                auto s = std::make_unique<QUdpSocket>();
                s->writeDatagram("x", QHostAddress::LocalHost, 9); // bound by the kernel to send
                clients.push_back(std::move(s));
            } else {
                auto s = std::make_unique<QTcpSocket>();
                s->connectToHost(QHostAddress::LocalHost, sink.serverPort());
                s->waitForConnected(2000);
                clients.push_back(std::move(s));
            }
        }
        QList<quint16> taken;
        for (const auto& s : clients)
            if (s->localPort() != 0)
                taken << s->localPort();
        QVERIFY2(taken.size() >= kRangeSize, "the clients took the kernel's whole range");
        // The server still gets its port.
        if (udp) {
            QUdpSocket server;
            QVERIFY2(server.bind(QHostAddress::LocalHost, picked), qPrintable(server.errorString()));
        } else {
            QTcpServer server;
            QVERIFY2(server.listen(QHostAddress::LocalHost, picked), qPrintable(server.errorString()));
        }
    }

private:
    std::unique_ptr<tarnix::testkit::NarrowedPortRange> m_range;
};

QTEST_GUILESS_MAIN(TestCoreKitPorts)
#include "tst_core_kit_ports.moc"
