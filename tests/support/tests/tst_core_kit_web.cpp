// The /generate_204 server: what it answers and what it counts; and the kit's reading of a status
// line, which waits for a late answer while the connection is open.
#include "support/core_kit/core_kit.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <future>
#include <thread>

using namespace tarnix::corekit;

namespace {

// Sends the request (in the given pieces, each written on its own) and returns the whole reply; the
// server closes after one answer.
QByteArray exchange(quint16 port, const QByteArrayList& pieces) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    // A failed connection gives an empty reply, which then fails the caller's startsWith check.
    if (!s.waitForConnected(5000))
        return {};
    for (const QByteArray& piece : pieces) {
        s.write(piece);
        s.waitForBytesWritten(1000);
        // The pause gives the server time to read each piece by itself. Without it TCP may join
        // the writes, and the row with the request in pieces would no longer test reassembly.
        QTest::qSleep(50);
    }
    QByteArray reply;
    QDeadlineTimer deadline(10000);
    // Ends when the peer closes, when a second passes without bytes, or at ten seconds. If answer
    // and close both came in during the writes, the state is already unconnected and the loop
    // never runs; the readAll in the return then hands over all that was buffered.
    while (!deadline.hasExpired() && s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(1000))
        reply += s.readAll();
    return reply + s.readAll();
}

// A peer on its own thread that takes one connection and reads the request; then, after delayMs,
// answers 204 and closes, or closes without a word; or it stays silent until the test ends.
class LatePeer {
public:
    enum class Then { Answer, Close, Silence };
    LatePeer(int delayMs, Then then) {
        std::promise<quint16> listening;
        // The future must be taken before the promise moves into the thread, since a moved-from
        // promise has no shared state.
        m_port = listening.get_future();
        m_thread = std::thread([this, delayMs, then, p = std::move(listening)]() mutable {
            QTcpServer server;
            // Port 0 tells the test that listening failed; set_value also frees a caller blocked
            // in port().
            p.set_value(server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0);
            if (!server.waitForNewConnection(10000))
                return;
            // The socket belongs to the server object, so both go when the lambda returns, and an
            // early return closes the connection too.
            QTcpSocket* peer = server.nextPendingConnection();
            peer->waitForReadyRead(5000);
            // The late answer is the case under test; the wait ends early when the test does.
            const auto wait =
                then == Then::Silence ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(delayMs);
            // Ready means the destructor has released the thread. With a delay of 3000 and a bound
            // of 1000 the test is done first, and the thread leaves without answering. A delay of
            // 0 times out at once and goes on to the answer.
            if (m_released.wait_for(wait) == std::future_status::ready && then != Then::Silence)
                return;
            if (then == Then::Answer) {
                peer->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
                peer->waitForBytesWritten(2000);
            }
            peer->disconnectFromHost();
            // An immediate disconnect leaves nothing to wait for, and Qt warns when
            // waitForDisconnected is called on an unconnected socket.
            if (peer->state() != QAbstractSocket::UnconnectedState)
                peer->waitForDisconnected(2000);
        });
    }
    // Release comes before join: the other way round, a silent peer would hold the test for up to
    // 30 seconds.
    ~LatePeer() {
        m_release.set_value();
        m_thread.join();
    }
    LatePeer(const LatePeer&) = delete;
    LatePeer& operator=(const LatePeer&) = delete;
    // Blocks until the thread has tried to listen. A std::future gives its value once, so call
    // this a single time and keep the result.
    quint16 port() { return m_port.get(); }

private:
    // Declared before m_released, whose initialiser reads it. Both exist before the constructor
    // body starts the thread that waits on them.
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    std::future<quint16> m_port;
    std::thread m_thread;
};

} // namespace

class CoreKitWeb : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answers_data();
    void answers();
    void setResponseChangesAnswer();
    void statusLineWaits_data();
    void statusLineWaits();
};

void CoreKitWeb::answers_data() {
    QTest::addColumn<QByteArrayList>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<int>("hits");

    QTest::newRow("origin form") << QByteArrayList{"GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n"}
                                 << QByteArray("HTTP/1.1 204 No Content") << 1;
    // The host and port inside the target are not the server's own, and a query follows the path;
    // the request must still match and count.
    QTest::newRow("absolute form with query")
        << QByteArrayList{"GET http://127.0.0.1:1/generate_204?t=1 HTTP/1.1\r\nHost: x\r\n\r\n"}
        << QByteArray("HTTP/1.1 204 No Content") << 1;
    QTest::newRow("request in pieces")
        << QByteArrayList{"GET /generate_2", "04 HTTP/1.1\r\nHost: x\r\n", "\r\n"}
        << QByteArray("HTTP/1.1 204 No Content") << 1;
    // This path begins with /generate_204, so a server that compared only the prefix would answer
    // 204 and count a hit.
    QTest::newRow("other path") << QByteArrayList{"GET /generate_2040 HTTP/1.1\r\nHost: x\r\n\r\n"}
                                << QByteArray("HTTP/1.1 404 Not Found") << 0;
}

void CoreKitWeb::answers() {
    QFETCH(QByteArrayList, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(int, hits);
    // A new server for each row, so hits starts from nothing and the expected count is that of one
    // request.
    Generate204Server web;
    QVERIFY(web.isListening());
    const QByteArray reply = exchange(web.port(), request);
    // The added line end makes the comparison cover the whole status line, not just its beginning.
    QVERIFY2(reply.startsWith(QByteArray(statusLine + "\r\n")), reply.constData());
    QCOMPARE(web.hits(), hits);
}

void CoreKitWeb::setResponseChangesAnswer() {
    Generate204Server web;
    web.setResponse(200, "not empty");
    const QByteArray reply = exchange(web.port(), {"GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n"});
    QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
    QVERIFY(reply.endsWith("\r\n\r\nnot empty"));
    // "not empty" is 9 bytes long.
    QVERIFY(reply.contains("Content-Length: 9\r\n"));
    web.setResponse(204);
    QVERIFY(exchange(web.port(), {"GET /generate_204 HTTP/1.1\r\n\r\n"}).startsWith("HTTP/1.1 204"));
    // One hit under each response: changing the response does not reset the count.
    QCOMPARE(web.hits(), 2);
}

void CoreKitWeb::statusLineWaits_data() {
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("then");
    QTest::addColumn<int>("boundMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("atMostMs");
    QTest::newRow("answer at once") << 0 << int(LatePeer::Then::Answer) << 15000 << 204 << 5000;
    QTest::newRow("answer after 1.5 s") << 1500 << int(LatePeer::Then::Answer) << 15000 << 204 << 10000;
    // The peer would answer at 3000 ms, but the read has to give up near 1000 with status 0. The
    // 2500 ms limit lies below the peer's delay, so a read that ignored its bound would fail.
    QTest::newRow("answer after the bound") << 3000 << int(LatePeer::Then::Answer) << 1000 << 0 << 2500;
    // The close at 200 ms has to end the wait: running on to the 15000 ms bound would break the
    // 5000 ms limit.
    QTest::newRow("closed without an answer") << 200 << int(LatePeer::Then::Close) << 15000 << 0 << 5000;
    QTest::newRow("silent to the bound") << 0 << int(LatePeer::Then::Silence) << 1500 << 0 << 4000;
}

void CoreKitWeb::statusLineWaits() {
    QFETCH(int, delayMs);
    QFETCH(int, then);
    QFETCH(int, boundMs);
    QFETCH(int, status);
    QFETCH(int, atMostMs);
    LatePeer peer(delayMs, LatePeer::Then(then));
    const quint16 port = peer.port();
    QVERIFY(port != 0);
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(s.waitForConnected(5000));
    s.write("GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n");
    QVERIFY(s.waitForBytesWritten(2000));
    // Started after the request is written, so connecting does not count towards atMostMs.
    QElapsedTimer took;
    took.start();
    QCOMPARE(readStatusCode(s, boundMs), status);
    QVERIFY2(took.elapsed() < atMostMs, qPrintable(QString::number(took.elapsed())));
}

QTEST_GUILESS_MAIN(CoreKitWeb)
#include "tst_core_kit_web.moc"
