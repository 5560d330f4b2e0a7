// Reading the core's statistics answer: totals of the outbound tagged "proxy", what is published,
// and what a malformed answer leaves behind. No core runs here; the answer is fed in directly.
#include "support/await.h"
#include "support/log_capture.h"
#include "core/app_logger.h"
#include "engine/core_network.h"
#include "engine/v2ray_service.h"
#include "platform/stand_in_dns_cache.h"

#include <QSignalSpy>
#include <QTest>

using namespace tarnix;

namespace {
class NoNetwork : public CoreNetwork {
public:
    QCoro::Task<std::optional<QString>> getString(QUrl, std::chrono::milliseconds) override {
        co_return std::nullopt;
    }
    QCoro::Task<ProxyCheckAnswer> checkViaProxy(quint16) override { co_return ProxyCheckAnswer{}; }
};

// The value goes in without added quotes, so a caller can produce a JSON number, a string such as
// "\"10\"", or null.
QString stat(const char* name, const char* value) {
    return QStringLiteral("{\"name\": \"%1\", \"value\": %2}")
        .arg(QString::fromLatin1(name), QString::fromLatin1(value));
}
} // namespace

class TestTrafficStats : public QObject {
    Q_OBJECT
    NoNetwork m_network;
    platform::StandInDnsCache m_dns;
    // Passes addresses of the fixture's members, which outlive the services because those are
    // local to the test functions.
    V2RayService::Deps deps() {
        V2RayService::Deps d;
        d.network = &m_network;
        d.dns = &m_dns;
        return d;
    }

private Q_SLOTS:
    void totals_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<qint64>("up");
        QTest::addColumn<qint64>("down");
        QTest::addColumn<bool>("promoted"); // a second snapshot marks the state connected
        const QString up = QStringLiteral("outbound>>>proxy>>>traffic>>>uplink");
        // The direct outbound's 7 must stay out of the total: 90000, not 90007.
        QTest::newRow("both counters") << QStringLiteral("{\"stat\": [%1, %2, %3]}")
                                              .arg(stat("outbound>>>proxy>>>traffic>>>uplink", "1500"),
                                                   stat("outbound>>>proxy>>>traffic>>>downlink", "90000"),
                                                   stat("outbound>>>direct>>>traffic>>>downlink", "7"))
                                       << qint64(1500) << qint64(90000) << true;
        // A repeated counter replaces the earlier one and is not added, so the result is 20 rather
        // than 30. A null value reads as 0.
        QTest::newRow("values as text, the later wins")
            << QStringLiteral("{\"stat\": [%1, %2, %3]}")
                   .arg(stat("outbound>>>proxy>>>traffic>>>uplink", "\"10\""),
                        stat("outbound>>>proxy>>>traffic>>>uplink", "\"20\""),
                        stat("outbound>>>proxy>>>traffic>>>downlink", "null"))
            << qint64(20) << qint64(0) << true;
        // The inbound counter is not counted, and an entry without a name or a bare number is
        // passed over without spoiling the rest of the answer.
        QTest::newRow("no proxy counters") << QStringLiteral("{\"stat\": [%1, {\"value\": 5}, 3]}")
                                                  .arg(stat("inbound>>>socks>>>traffic>>>uplink", "99"))
                                           << qint64(0) << qint64(0) << false;
        // An empty list is a valid answer: one status with zero totals is still published, unlike
        // in the malformed cases.
        QTest::newRow("empty list") << QStringLiteral("{\"stat\": []}") << qint64(0) << qint64(0) << false;
    }
    void totals() {
        QFETCH(QString, answer);
        QFETCH(qint64, up);
        QFETCH(qint64, down);
        QFETCH(bool, promoted);
        V2RayService service(deps());
        // The spy has to be in place before the answer is parsed, since it records only signals
        // sent after its creation.
        QSignalSpy spy(&service, &V2RayService::statusChanged);
        service.parseTrafficStats(answer);
        QCOMPARE(spy.count(), promoted ? 2 : 1);
        // The first signal carries the new totals while the state is still disconnected. The
        // change to connected shows only in the second signal and in lastStatus.
        const V2RayStatus first = spy.at(0).at(0).value<V2RayStatus>();
        QCOMPARE(first.uploadTotal, up);
        QCOMPARE(first.downloadTotal, down);
        QVERIFY(first.state == V2RayConnectionState::disconnected);
        QVERIFY(service.lastStatus().state ==
                (promoted ? V2RayConnectionState::connected : V2RayConnectionState::disconnected));
        QCOMPARE(service.lastStatus().uploadTotal, up);
    }

    // An answer that is not a statistics object publishes nothing; one that breaks while being
    // read logs its raw text, cut at 500 characters.
    void malformed_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("line");
        QTest::newRow("not JSON") << QStringLiteral("rpc error")
                                  << QStringLiteral("WARN [V2RayService] API返回数据格式错误");
        QTest::newRow("no stat") << QStringLiteral("{\"x\": 1}")
                                 << QStringLiteral("WARN [V2RayService] API返回数据格式错误");
        // The object has a stat entry, so it gets past the format check and fails only while the
        // list is read. That is why the raw text is logged here and not in the two rows above.
        QTest::newRow("stat not a list, short")
            << QStringLiteral("{\"stat\": 5}")
            << QStringLiteral("INFO [V2RayService] 解析失败的原始数据: {\"stat\": 5}");
        // The JSON around the padding takes 12 characters, 10 before it and 2 after, so 488 x's
        // make exactly 500, the longest text logged whole.
        const QString pad500 =
            QStringLiteral("{\"stat\": \"") + QString(500 - 12, QLatin1Char('x')) + QStringLiteral("\"}");
        QTest::newRow("500 characters whole")
            << pad500 << QStringLiteral("INFO [V2RayService] 解析失败的原始数据: ") + pad500;
        const QString pad501 =
            QStringLiteral("{\"stat\": \"") + QString(501 - 12, QLatin1Char('x')) + QStringLiteral("\"}");
        // One character more changes the message: a different prefix, the first 500 characters,
        // which drops the closing brace, and three dots.
        QTest::newRow("501 characters cut")
            << pad501
            << QStringLiteral("INFO [V2RayService] 解析失败的原始数据(前500字符): ") + pad501.left(500) +
                   QStringLiteral("...");
    }
    void malformed() {
        QFETCH(QString, answer);
        QFETCH(QString, line);
        V2RayService service(deps());
        QSignalSpy spy(&service, &V2RayService::statusChanged);
        testkit::LogCapture capture;
        service.parseTrafficStats(answer);
        const QStringList log = capture.entries();
        QCOMPARE(spy.count(), 0);
        // On failure the whole captured log is printed, which shows what was written instead.
        QVERIFY2(log.contains(line), qPrintable(log.join(QLatin1Char('\n'))));
    }

    // Without a running core nothing is queried and nothing is published.
    void refreshWithoutCore() {
        V2RayService service(deps());
        QSignalSpy spy(&service, &V2RayService::statusChanged);
        // await returns once the refresh has ended, so the signal count below is not taken too
        // early.
        testkit::await(service.refreshTrafficStats());
        QCOMPARE(spy.count(), 0);
        QVERIFY(!service.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestTrafficStats)
#include "tst_v2ray_service.moc"
