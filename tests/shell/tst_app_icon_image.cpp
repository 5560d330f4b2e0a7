// The recommended-apps icon view over the real icon cache and the fake service.
#undef QT_NO_CAST_FROM_ASCII
#include "core/http_service.h"
#include "services/icon_cache_manager.h"
#include "shell/app_icon_image.h"
#include "support/artifacts.h"
#include "support/fake_service/fake_service.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tarnix;
using testkit::FakeResponse;

namespace {

// A picture that no encoder squeezes below the cache's 100-byte floor.
QByteArray png() {
    QImage image(48, 48, QImage::Format_RGB32);
    // Red and green change from pixel to pixel, which leaves a compressor little to repeat. Blue
    // stays at 200, so no pixel can equal the light fallback grey 0xEE (238), the colour the
    // picture row is checked against.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x)
            image.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * y) % 256, 200));
    QByteArray bytes;
    // The buffer writes straight into bytes, which is declared first and so outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit: it starts from all ones, shifts right
// and returns the inverted remainder.
quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        // The cast keeps a negative char from being sign-extended, which would flip the upper 24
        // bits as well.
        crc ^= quint8(c);
        // The subtraction turns the low bit into a mask: 1 becomes all ones and applies the
        // polynomial, 0 becomes zero and leaves a plain shift.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The small picture with a header that claims 30000 x 30000 pixels: a decoder without a limit
// would try to hold gigabytes.
QByteArray hugeClaimPng() {
    QByteArray bytes = png();
    // Signature (8), IHDR length (4), "IHDR" (4), then width and height, then the chunk's CRC.
    auto put = [&bytes](int at, quint32 v) {
        // Writes the highest byte first, as PNG wants: 30000 is 0x7530 and becomes 00 00 75 30.
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
    };
    put(16, 30000);
    put(20, 30000);
    // Has to follow both size writes. The checksum covers the 17 bytes from offset 12, four of
    // chunk type and 13 of data, and sits right behind them at 12 + 17 = 29. With a stale one a
    // decoder could refuse the file for its checksum, and the claimed size would go untested.
    put(29, crc32(bytes.mid(12, 17)));
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(AppIconImage::State)
Q_DECLARE_METATYPE(testkit::FakeResponse)

class TestAppIconImage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(m_service.startHttp()); }
    // Runs before each data row, so no row finds an icon that an earlier row left in the cache or
    // its directory.
    void init() {
        m_docs = std::make_unique<QTemporaryDir>();
        // The lambda reads m_docs when it is called, so the path is that of the current directory.
        m_cache = std::make_unique<IconCacheManager>(m_http, [this] { return m_docs->path(); });
    }

    // An empty path means that no route is set and the view gets an asset address; the answer
    // column then plays no part.
    void outcome_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<AppIconImage::State>("state");
        QTest::newRow("picture") << "/ok.png" << FakeResponse::text(200, png())
                                 << AppIconImage::State::Picture;
        QTest::newRow("404: fallback")
            << "/missing.png" << FakeResponse::text(404) << AppIconImage::State::Fallback;
        // 300 bytes lie well above the cache's floor of 100, so it is the content and not the
        // length that makes this row fail.
        QTest::newRow("not a picture: fallback")
            << "/junk.png" << FakeResponse::text(200, QByteArray(300, 'x')) << AppIconImage::State::Fallback;
        QTest::newRow("oversized picture: fallback")
            << "/huge.png" << FakeResponse::text(200, hugeClaimPng()) << AppIconImage::State::Fallback;
        QTest::newRow("asset address: fallback")
            << "" << FakeResponse::text(200) << AppIconImage::State::Fallback;
    }
    void outcome() {
        QFETCH(QString, path);
        QFETCH(FakeResponse, answer);
        QFETCH(AppIconImage::State, state);
        QString url = "assets/images/app.png";
        if (!path.isEmpty()) {
            // The delay of 150 ms keeps the view in Loading long enough for the check below to see
            // it.
            m_service.setRoute(path, FakeResponse::delayed(150, answer));
            url = m_service.httpUrl(path).toString();
        }
        // Both passes share one cache. Loading is checked in the light pass alone, because by the
        // dark pass the icon may already be cached.
        for (const bool dark : {false, true}) {
            AppIconImage view(url, dark, *m_cache);
            QSignalSpy settled(&view, &AppIconImage::settled);
            if (!path.isEmpty() && !dark)
                QCOMPARE(view.state(), AppIconImage::State::Loading);
            QTRY_COMPARE(view.state(), state);
            QCOMPARE(view.size(), QSize(56, 56));
            const QImage shot = view.grab().toImage();
            // The corner lies outside the radius of 12 for every state: only the background shows.
            QCOMPARE(shot.pixelColor(0, 0), view.palette().color(QPalette::Window));
            // (28, 28) is the centre of the 56 x 56 view. The fallback is sampled near the left
            // edge instead, away from anything drawn in the middle.
            if (state == AppIconImage::State::Picture)
                QVERIFY(shot.pixelColor(28, 28) != QColor(0xEE, 0xEE, 0xEE));
            else
                QCOMPARE(shot.pixelColor(6, 28), dark ? QColor(0x42, 0x42, 0x42) : QColor(0xEE, 0xEE, 0xEE));
            const QString dir = tarnix::testkit::artifactDir();
            // Pictures are kept only if an artifact directory is set. Runs of other characters in
            // the row name become one underscore: "404: fallback" gives "404_fallback_light.png".
            if (!dir.isEmpty())
                shot.save(QDir(dir).filePath(
                    QString(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "_") +
                    (dark ? "_dark.png" : "_light.png")));
        }
    }

private:
    // Members are destroyed in reverse order, so the cache goes before the directory its lambda
    // reads and before the HTTP service it was built with.
    testkit::FakeService m_service;
    HttpService m_http;
    std::unique_ptr<QTemporaryDir> m_docs;
    std::unique_ptr<IconCacheManager> m_cache;
};

QTEST_MAIN(TestAppIconImage)
#include "tst_app_icon_image.moc"
