// The /generate_204 server: what it answers and what it counts.
#include "support/core_kit/core_kit.h"

#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTest>

using namespace tarnix::corekit;

namespace {

// Sends the request (in the given pieces, each written on its own) and returns the whole reply; the
// server closes after one answer.
QByteArray exchange(quint16 port, const QByteArrayList& pieces) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(5000))
        return {};
    for (const QByteArray& piece : pieces) {
        s.write(piece);
        s.waitForBytesWritten(1000);
        QTest::qSleep(50);
    }
    QByteArray reply;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(1000))
        reply += s.readAll();
    return reply + s.readAll();
}

} // namespace

class CoreKitWeb : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answers_data();
    void answers();
    void setResponseChangesAnswer();
};

void CoreKitWeb::answers_data() {
    QTest::addColumn<QByteArrayList>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<int>("hits");

    QTest::newRow("origin form") << QByteArrayList{"GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n"}
                                 << QByteArray("HTTP/1.1 204 No Content") << 1;
    QTest::newRow("absolute form with query")
        << QByteArrayList{"GET http://127.0.0.1:1/generate_204?t=1 HTTP/1.1\r\nHost: x\r\n\r\n"}
        << QByteArray("HTTP/1.1 204 No Content") << 1;
    QTest::newRow("request in pieces")
        << QByteArrayList{"GET /generate_2", "04 HTTP/1.1\r\nHost: x\r\n", "\r\n"}
        << QByteArray("HTTP/1.1 204 No Content") << 1;
    QTest::newRow("other path") << QByteArrayList{"GET /generate_2040 HTTP/1.1\r\nHost: x\r\n\r\n"}
                                << QByteArray("HTTP/1.1 404 Not Found") << 0;
}

void CoreKitWeb::answers() {
    QFETCH(QByteArrayList, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(int, hits);
    Generate204Server web;
    QVERIFY(web.isListening());
    const QByteArray reply = exchange(web.port(), request);
    QVERIFY2(reply.startsWith(QByteArray(statusLine + "\r\n")), reply.constData());
    QCOMPARE(web.hits(), hits);
}

void CoreKitWeb::setResponseChangesAnswer() {
    Generate204Server web;
    web.setResponse(200, "not empty");
    const QByteArray reply = exchange(web.port(), {"GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n"});
    QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
    QVERIFY(reply.endsWith("\r\n\r\nnot empty"));
    QVERIFY(reply.contains("Content-Length: 9\r\n"));
    web.setResponse(204);
    QVERIFY(exchange(web.port(), {"GET /generate_204 HTTP/1.1\r\n\r\n"}).startsWith("HTTP/1.1 204"));
    QCOMPARE(web.hits(), 2);
}

QTEST_GUILESS_MAIN(CoreKitWeb)
#include "tst_core_kit_web.moc"
