// The flag pictures: exactly one per known country code plus the globe, in the resources and beside the
// executable, each a square SVG that draws.
#include "core/location_names.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>
#include <QtTest>

using tarnix::LocationNames;

namespace {

const QString kResourceFlags = QStringLiteral(":/assets/images/flag/");
const QString kBesideExecutable = QStringLiteral(TARNIX_BINARY_DIR "/bin/assets/images/flag/");

// The size a flag is drawn at inside the largest badge.
constexpr int kBadgePixels = 52;

QStringList flagFolders() {
    return {kResourceFlags, kBesideExecutable};
}

} // namespace

class TstFlags : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneFlagPerCountryCode_data();
    void oneFlagPerCountryCode();
    void flagDraws_data();
    void flagDraws();
    void unknownCodeHasNoFlag_data();
    void unknownCodeHasNoFlag();
    void copyrightNoteBesideFlags_data();
    void copyrightNoteBesideFlags();
};

void TstFlags::oneFlagPerCountryCode_data() {
    QTest::addColumn<QString>("folder");
    for (const QString& folder : flagFolders())
        QTest::newRow(qPrintable(folder)) << folder;
}

void TstFlags::oneFlagPerCountryCode() {
    QFETCH(QString, folder);
    QSet<QString> expected;
    for (const QString& code : LocationNames::countryCodes())
        expected.insert(code.toLower() + QStringLiteral(".svg"));
    expected.insert(QStringLiteral("world.svg"));
    QCOMPARE(expected.size(), LocationNames::countryCodes().size() + 1);

    const QStringList found = QDir(folder).entryList({QStringLiteral("*.svg")}, QDir::Files);
    const QSet<QString> present(found.begin(), found.end());
    QCOMPARE(present - expected, QSet<QString>());
    QCOMPARE(expected - present, QSet<QString>());
}

void TstFlags::flagDraws_data() {
    QTest::addColumn<QString>("path");
    QStringList names;
    for (const QString& code : LocationNames::countryCodes())
        names.append(code.toLower());
    names.append(QStringLiteral("world"));
    for (const QString& folder : flagFolders())
        for (const QString& name : names)
            QTest::addRow("%s %s", folder.startsWith(QLatin1Char(':')) ? "resource" : "file",
                          qPrintable(name))
                << folder + name + QStringLiteral(".svg");
}

void TstFlags::flagDraws() {
    QFETCH(QString, path);
    QSvgRenderer renderer;
    QVERIFY2(renderer.load(path) && renderer.isValid(), qPrintable(path));
    // A picture whose own size is not square would be drawn narrower than the badge's circle.
    const QSize size = renderer.defaultSize();
    QVERIFY2(size.width() == size.height(),
             qPrintable(QStringLiteral("not square: %1 x %2").arg(size.width()).arg(size.height())));

    QImage image(kBadgePixels, kBadgePixels, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, kBadgePixels, kBadgePixels));
    painter.end();
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += qAlpha(image.pixel(x, y)) > 0;
    // The flag (or the globe) covers most of its square; a flag that drew a stray line is no flag.
    QVERIFY2(drawn > kBadgePixels * kBadgePixels / 2,
             qPrintable(QStringLiteral("%1 pixels drawn").arg(drawn)));
    // A flag fills its whole square (give or take a sliver at the edge); the globe is round.
    if (!path.endsWith(QLatin1String("/world.svg")))
        for (const QPoint corner : {QPoint(1, 1), QPoint(kBadgePixels - 2, 1), QPoint(1, kBadgePixels - 2),
                                    QPoint(kBadgePixels - 2, kBadgePixels - 2)})
            QVERIFY2(qAlpha(image.pixel(corner)) > 200,
                     qPrintable(QStringLiteral("corner %1,%2 is empty").arg(corner.x()).arg(corner.y())));
}

void TstFlags::unknownCodeHasNoFlag_data() {
    QTest::addColumn<QString>("code");
    QTest::newRow("unassigned") << QStringLiteral("xx");
    QTest::newRow("not a country of the list") << QStringLiteral("aq");
    QTest::newRow("empty") << QString();
}

// An unknown code finds no file, so the badge falls back to the globe.
void TstFlags::unknownCodeHasNoFlag() {
    QFETCH(QString, code);
    QVERIFY(!LocationNames::countryCodes().contains(code.toUpper()));
    for (const QString& folder : flagFolders())
        QVERIFY2(!QFile::exists(folder + code + QStringLiteral(".svg")), qPrintable(folder + code));
}

void TstFlags::copyrightNoteBesideFlags_data() {
    oneFlagPerCountryCode_data();
}

void TstFlags::copyrightNoteBesideFlags() {
    QFETCH(QString, folder);
    QFile note(folder + QStringLiteral("COPYRIGHT.txt"));
    QVERIFY2(note.open(QIODevice::ReadOnly), qPrintable(note.fileName()));
    QVERIFY(note.readAll().contains("public-domain"));
}

QTEST_MAIN(TstFlags)
#include "tst_flags.moc"
