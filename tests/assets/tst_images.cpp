// The drawn pictures as the program reads them: from the resources and from the folder beside the
// executable, through Qt's own image readers. Also the renderer's refusal of bad sources.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QSet>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The picture tests read each shipped image twice, from the resources and from the folder beside
// the executable, and compare sizes, colour variety and corner transparency with a table. The
// other tests run the asset renderer as a separate process on SVG text written to a temporary
// folder, then judge it by exit code, error text and output file. Each data function fills the
// rows for the test of the same name, and the column names and types must match what that test
// fetches.
QString besideExecutable() {
    return QStringLiteral(TARNIX_BINARY_DIR "/bin/assets/images/");
}

// Distinct colours among an 8 x 8 grid of samples: a picture that drew nothing or one flat colour
// has one.
int sampledColours(const QImage& image) {
    QSet<QRgb> colours;
    // Samples sit at the centres of the 8 x 8 cells, so they stay inside the image: at a width of
    // 256 they run from x = 16 to x = 240, at a width of 16 from 1 to 15.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            colours.insert(image.pixel(image.width() * (2 * i + 1) / 16, image.height() * (2 * j + 1) / 16));
    return int(colours.size());
}

// Reads every image held in one file, as an icon has several sizes. On a failed read it stores the
// reader's message in error and returns what was read so far; error is untouched when all reads
// succeed. The limit of 16 ends the loop even if a reader keeps reporting a next image.
QList<QImage> readAll(const QString& path, QString* error) {
    QImageReader reader(path);
    QList<QImage> images;
    for (int i = 0; i < 16; ++i) {
        QImage image = reader.read();
        if (image.isNull()) {
            *error = reader.errorString();
            break;
        }
        images.append(image);
        if (!reader.jumpToNextImage())
            break;
    }
    return images;
}

} // namespace

class TstImages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pictures_data();
    void pictures();
    void webpReaderInstalled();
    void rendererRefusesBadSources_data();
    void rendererRefusesBadSources();
    void flagsCopiedSquare_data();
    void flagsCopiedSquare();
};

// Five pictures in two places make ten rows. List the sizes by rising width, because the test
// sorts what it reads by width before comparing.
void TstImages::pictures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<QSize>>("sizes");
    QTest::addColumn<bool>("transparentCorners");
    const struct {
        const char* file;
        QList<QSize> sizes;
        bool transparentCorners;
    } pictures[] = {
        {"logo.png", {QSize(256, 256)}, true},
        {"logo.ico", {QSize(16, 16), QSize(20, 20), QSize(24, 24), QSize(32, 32), QSize(48, 48)}, true},
        {"astronaut.png", {QSize(400, 400)}, true},
        {"splash_portrait.webp", {QSize(840, 1640)}, false},
        {"splash_landscape.webp", {QSize(1640, 840)}, false},
    };
    for (const auto& p : pictures) {
        const QString file = QString::fromLatin1(p.file);
        QTest::addRow("resource %s", p.file)
            << QStringLiteral(":/assets/images/") + file << p.sizes << p.transparentCorners;
        QTest::addRow("beside executable %s", p.file)
            << besideExecutable() + file << p.sizes << p.transparentCorners;
    }
}

void TstImages::pictures() {
    QFETCH(QString, path);
    QFETCH(QList<QSize>, sizes);
    QFETCH(bool, transparentCorners);
    QVERIFY2(QFile::exists(path), qPrintable(path));
    QString error;
    const QList<QImage> images = readAll(path, &error);
    QVERIFY2(!images.isEmpty(), qPrintable(path + QStringLiteral(": ") + error));
    QList<QSize> read;
    for (const QImage& image : images)
        read.append(image.size());
    // The order of images inside an icon file does not matter, only which sizes are there.
    std::sort(read.begin(), read.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    QCOMPARE(read, sizes);

    for (const QImage& image : images) {
        // One common format gives every picture an alpha value to test; formats without alpha come
        // out as 255.
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        // Two colours are not enough: a plain one-colour shape on a transparent background already
        // gives two.
        QVERIFY2(sampledColours(argb) >= 3,
                 qPrintable(QStringLiteral("flat picture at %1 px").arg(argb.width())));
        const QList<QPoint> corners = {QPoint(0, 0), QPoint(argb.width() - 1, 0),
                                       QPoint(0, argb.height() - 1),
                                       QPoint(argb.width() - 1, argb.height() - 1)};
        // The corners must be fully transparent or fully opaque, with nothing between, so a faint
        // edge left in a logo's corner fails, as does a see-through corner in a splash picture.
        for (const QPoint& corner : corners) {
            const int alpha = qAlpha(argb.pixel(corner));
            if (transparentCorners)
                QVERIFY2(alpha == 0, qPrintable(QStringLiteral("corner %1,%2 of the %3 px image has alpha %4")
                                                    .arg(corner.x())
                                                    .arg(corner.y())
                                                    .arg(argb.width())
                                                    .arg(alpha)));
            else
                QCOMPARE(alpha, 255);
        }
        // Something opaque in the middle: the mark, the figure or the sky.
        QVERIFY(qAlpha(argb.pixel(argb.width() / 2, argb.height() / 2)) > 200);
    }
}

// Image formats are plugins found at run time. Without this test a missing one would show only as
// unreadable splash or icon files in pictures().
void TstImages::webpReaderInstalled() {
    QVERIFY2(QImageReader::supportedImageFormats().contains("webp"),
             "Qt's WebP plugin (qt6-image-formats-plugins) is missing");
    QVERIFY(QImageReader::supportedImageFormats().contains("ico"));
}

// A source that cannot be drawn stops the build with a message and leaves an earlier output alone.
void TstImages::rendererRefusesBadSources_data() {
    QTest::addColumn<QByteArray>("svg");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // A drawable source for the rows whose fault lies in the arguments, so the refusal cannot come
    // from the SVG.
    const QByteArray good = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                            "<rect width=\"10\" height=\"10\" fill=\"#123456\"/></svg>";
    QTest::newRow("not svg") << QByteArray("<svg><rect")
                             << QStringList{QStringLiteral("png"), QStringLiteral("16")}
                             << QStringLiteral("is not a readable SVG");
    // Well-formed SVG without any shape: it parses, so the tool has to notice the empty result
    // itself.
    QTest::newRow("draws nothing") << QByteArray(
                                          "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"/>")
                                   << QStringList{QStringLiteral("png"), QStringLiteral("16")}
                                   << QStringLiteral("draws nothing");
    QTest::newRow("size zero") << good << QStringList{QStringLiteral("png"), QStringLiteral("0")}
                               << QStringLiteral("not a picture size");
    // The text begins with a valid number, so reading just the leading digits would wrongly accept
    // it as 12.
    QTest::newRow("size text") << good
                               << QStringList{QStringLiteral("webp"), QStringLiteral("12x"),
                                              QStringLiteral("4")}
                               << QStringLiteral("not a picture size");
    // The first size is fine and the second is not, so one bad size must refuse the whole icon.
    QTest::newRow("icon too large") << good
                                    << QStringList{QStringLiteral("ico"), QStringLiteral("16"),
                                                   QStringLiteral("512")}
                                    << QStringLiteral("sizes up to 256");
    QTest::newRow("unknown mode") << good << QStringList{QStringLiteral("gif"), QStringLiteral("16")}
                                  << QStringLiteral("usage");
}

// The first entry of args is the mode and the rest follow the two paths, so the icon row runs as:
// ico, in.svg, out, 16, 512.
void TstImages::rendererRefusesBadSources() {
    QFETCH(QByteArray, svg);
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("in.svg"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QFile in(source);
    QVERIFY(in.open(QIODevice::WriteOnly));
    in.write(svg);
    in.close();
    // An output from an earlier run, which a refused run must leave with the same bytes.
    QFile previous(out);
    QVERIFY(previous.open(QIODevice::WriteOnly));
    previous.write("previous");
    previous.close();

    QProcess tool;
    tool.start(QStringLiteral(TARNIX_ASSET_RENDER), QStringList{args.front(), source, out} + args.mid(1));
    QVERIFY(tool.waitForFinished(30000));
    // A crash must not pass as a refusal, so the way the process ended is checked before its exit
    // code.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QVERIFY(tool.exitCode() != 0);
    const QString stderrText = QString::fromUtf8(tool.readAllStandardError());
    QVERIFY2(stderrText.contains(message), qPrintable(stderrText));
    QVERIFY(previous.open(QIODevice::ReadOnly));
    QCOMPARE(previous.readAll(), QByteArray("previous"));
}

// Flags are copied as they are, except those whose root element is not square: they get a square size
// and keep their own viewBox, stretched over it.
void TstImages::flagsCopiedSquare_data() {
    QTest::addColumn<QByteArray>("svg");
    QTest::addColumn<QRectF>("viewBox");
    QTest::addColumn<bool>("unchanged");
    QTest::newRow("square") << QByteArray(
                                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\">"
                                   "<rect width=\"512\" height=\"512\" fill=\"red\"/></svg>")
                            << QRectF(0, 0, 512, 512) << true;
    // Width and height are equal here, yet the 2:1 view box still calls for a rewrite. The height
    // is also given before the width.
    QTest::newRow("wide view box")
        << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" height=\"512\" width=\"512\" viewBox=\"0 0 "
                      "640 320\">"
                      "<rect y=\"-160\" width=\"640\" height=\"640\" fill=\"red\"/></svg>")
        << QRectF(0, 0, 640, 320) << false;
    // Covers looser markup: an XML declaration, line breaks between attributes, single quotes, and
    // a stroke-width further down that is not the root's width. With no view box given, the result
    // must gain one of 0 0 512 600 from the old size.
    QTest::newRow("tall, no view box")
        << QByteArray("<?xml version=\"1.0\"?>\n<svg\n xmlns=\"http://www.w3.org/2000/svg\"\n "
                      "width=\"512\"\n height='600'>"
                      "<rect width=\"512\" height=\"600\" stroke-width=\"3\" fill=\"red\"/></svg>")
        << QRectF(0, 0, 512, 600) << false;
}

void TstImages::flagsCopiedSquare() {
    QFETCH(QByteArray, svg);
    QFETCH(QRectF, viewBox);
    QFETCH(bool, unchanged);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("in")) && QDir(dir.path()).mkdir(QStringLiteral("out")));
    QFile in(dir.filePath(QStringLiteral("in/zz.svg")));
    QVERIFY(in.open(QIODevice::WriteOnly));
    in.write(svg);
    in.close();

    QProcess tool;
    // In this mode the output folder comes before the source file, and the copy keeps the source's
    // file name.
    tool.start(QStringLiteral(TARNIX_ASSET_RENDER),
               {QStringLiteral("flags"), dir.filePath(QStringLiteral("out")), in.fileName()});
    QVERIFY(tool.waitForFinished(30000));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    QFile out(dir.filePath(QStringLiteral("out/zz.svg")));
    QVERIFY(out.open(QIODevice::ReadOnly));
    const QByteArray copied = out.readAll();
    // Checks both directions: a square flag must come through byte for byte, and the others must
    // differ from their source.
    QCOMPARE(copied == svg, unchanged);
    QSvgRenderer renderer(copied);
    QVERIFY(renderer.isValid());
    QCOMPARE(renderer.defaultSize().width(), renderer.defaultSize().height());
    // The square size must not replace the drawing's own coordinates: the wide flag still reports
    // 640 x 320.
    QCOMPARE(renderer.viewBoxF(), viewBox);
    // Without this attribute a viewer would keep the proportions and leave empty bands: a 640 x
    // 320 view box would fill only half of the square's height.
    if (!unchanged)
        QVERIFY(copied.contains("preserveAspectRatio=\"none\""));
}

QTEST_MAIN(TstImages)
#include "tst_images.moc"
