// Build-time renderer for the program's drawn pictures.
//
//   asset_render png  <in.svg> <out.png>  <size>
//   asset_render ico  <in.svg> <out.ico>  <size>...
//   asset_render webp <in.svg> <out.webp> <width> <height>
//   asset_render flags <out-dir> <in.svg>...
//
// Draws an SVG source with Qt's SVG renderer and writes it with Qt's image writers. PNG keeps the alpha
// channel; ICO holds one image per size (the tray picks the size it needs); WebP is for the opaque
// backgrounds. Flags are copied as SVG, each checked to parse; the few whose root element does not
// describe a square (a missing or non-square viewBox) get a square size and a stretched viewBox, so every
// renderer draws them into the same square box as the others. A source that does not parse, draws nothing, or
// an image that cannot be written stops the build with a message, and the output is replaced only once it was
// written in full.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "asset_render: %s\n", qPrintable(message));
    std::exit(1);
}

int parseSize(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // 4096 bounds the memory one picture can take; the largest asset is well below it.
    if (!ok || value < 1 || value > 4096)
        fail(QStringLiteral("not a picture size: ") + text);
    return value;
}

bool isBlank(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(line[x]) != 0)
                return false;
    }
    return true;
}

// Draws the whole source into a width x height picture. A source of another shape is scaled to cover
// the picture and centred, so a background never shows an empty band.
QImage render(QSvgRenderer& renderer, int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSizeF source = renderer.viewBoxF().size();
    if (source.isEmpty())
        source = QSizeF(renderer.defaultSize());
    const QSizeF target = source.scaled(QSizeF(width, height), Qt::KeepAspectRatioByExpanding);
    const QRectF box((width - target.width()) / 2, (height - target.height()) / 2, target.width(),
                     target.height());
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter, box);
    painter.end();
    if (isBlank(image))
        fail(QStringLiteral("the source draws nothing at %1 x %2").arg(width).arg(height));
    return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray encode(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        fail(QStringLiteral("cannot encode %1: %2").arg(QLatin1String(format), writer.errorString()));
    return bytes;
}

// Qt's ICO writer stores one image per file; the tray icon needs all sizes in one. Each single-image
// file is a 6-byte header, one 16-byte directory entry and the image data; the entries are gathered
// into one directory and the data offsets moved behind it.
QByteArray joinIcons(const QList<QByteArray>& singles) {
    constexpr int kHeader = 6;
    constexpr int kEntry = 16;
    QByteArray directory(kHeader, '\0');
    qToLittleEndian<quint16>(1, directory.data() + 2);
    qToLittleEndian<quint16>(quint16(singles.size()), directory.data() + 4);
    QByteArray data;
    const qint64 dataStart = kHeader + qint64(kEntry) * singles.size();
    for (const QByteArray& single : singles) {
        if (single.size() < kHeader + kEntry || qFromLittleEndian<quint16>(single.constData() + 4) != 1)
            fail(QStringLiteral("unexpected output of the ICO writer"));
        QByteArray entry = single.mid(kHeader, kEntry);
        const quint32 length = qFromLittleEndian<quint32>(entry.constData() + 8);
        const quint32 offset = qFromLittleEndian<quint32>(entry.constData() + 12);
        if (qint64(offset) + length > single.size())
            fail(QStringLiteral("unexpected output of the ICO writer"));
        qToLittleEndian<quint32>(quint32(dataStart + data.size()), entry.data() + 12);
        directory += entry;
        data += single.mid(offset, length);
    }
    return directory + data;
}

void save(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        fail(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString());
}

// The root element's start tag: from "<svg" to the first ">" after it.
std::pair<qsizetype, qsizetype> rootTag(const QByteArray& svg) {
    const QRegularExpression open(QStringLiteral("<svg[\\s>]"));
    const QString text = QString::fromUtf8(svg);
    const QRegularExpressionMatch match = open.match(text);
    if (!match.hasMatch())
        return {-1, -1};
    const QByteArray prefix = text.left(match.capturedStart()).toUtf8();
    const qsizetype start = prefix.size();
    const qsizetype end = svg.indexOf('>', start);
    return {start, end};
}

QByteArray squaredFlag(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read ") + path);
    const QByteArray original = file.readAll();
    QSvgRenderer renderer(original);
    if (!renderer.isValid())
        fail(path + QStringLiteral(" is not a readable SVG picture"));
    const QSizeF box = renderer.viewBoxF().size();
    const QSize size = renderer.defaultSize();
    if (size.width() == size.height() && qAbs(box.width() - box.height()) <= 0.001 * box.width())
        return original;

    const auto [start, end] = rootTag(original);
    if (start < 0 || end < 0)
        fail(path + QStringLiteral(": no root element"));
    QString tag = QString::fromUtf8(original.mid(start, end - start));
    const bool empty = tag.endsWith(QLatin1Char('/'));
    if (empty)
        tag.chop(1);
    static const QRegularExpression sizeAttributes(
        QStringLiteral("\\s(width|height|preserveAspectRatio)\\s*=\\s*(\"[^\"]*\"|'[^']*')"));
    tag.remove(sizeAttributes);
    static const QRegularExpression viewBox(QStringLiteral("\\sviewBox\\s*="));
    if (!tag.contains(viewBox))
        tag += QStringLiteral(" viewBox=\"0 0 %1 %2\"").arg(box.width()).arg(box.height());
    tag += QStringLiteral(" width=\"512\" height=\"512\" preserveAspectRatio=\"none\"");
    if (empty)
        tag += QLatin1Char('/');
    const QByteArray squared = original.left(start) + tag.toUtf8() + original.mid(end);
    QSvgRenderer check(squared);
    if (!check.isValid() || check.defaultSize() != QSize(512, 512))
        fail(path + QStringLiteral(": could not be made square"));
    return squared;
}

} // namespace

int main(int argc, char** argv) {
    // No window is ever shown; the offscreen platform lets the tool run on a machine without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString usage = QStringLiteral(
        "usage: asset_render png <in.svg> <out.png> <size> | ico <in.svg> <out.ico> <size>... | "
        "webp <in.svg> <out.webp> <width> <height> | flags <out-dir> <in.svg>...");
    if (args.size() < 3)
        fail(usage);
    const QString& mode = args[0];
    if (mode == QLatin1String("flags")) {
        const QDir folder(args[1]);
        for (const QString& flag : args.mid(2))
            save(folder.filePath(QFileInfo(flag).fileName()), squaredFlag(flag));
        return 0;
    }
    if (args.size() < 4)
        fail(usage);
    QSvgRenderer renderer;
    if (!renderer.load(args[1]) || !renderer.isValid())
        fail(args[1] + QStringLiteral(" is not a readable SVG picture"));
    const QString& out = args[2];

    if (mode == QLatin1String("png") && args.size() == 4) {
        const int size = parseSize(args[3]);
        save(out, encode(render(renderer, size, size), "png"));
    } else if (mode == QLatin1String("ico")) {
        QList<QByteArray> singles;
        for (const QString& text : args.mid(3)) {
            const int size = parseSize(text);
            // The directory stores sizes in one byte; 256 is written as 0 and larger ones not at all.
            if (size > 256)
                fail(QStringLiteral("an icon holds sizes up to 256, not ") + text);
            singles.append(encode(render(renderer, size, size), "ico"));
        }
        save(out, joinIcons(singles));
    } else if (mode == QLatin1String("webp") && args.size() == 5) {
        const QImage image = render(renderer, parseSize(args[3]), parseSize(args[4]));
        save(out, encode(image.convertToFormat(QImage::Format_RGB32), "webp", 90));
    } else {
        fail(usage);
    }
    return 0;
}
