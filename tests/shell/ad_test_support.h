#pragma once
// Shared pieces of the ad tests: configuration files built from small ad objects, a PNG picture,
// the fake service's request log written into the artifact folder, and the looks of the screenshots.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "pages/page_window.h"
#include "support/artifacts.h"
#include "support/fake_service/fake_service.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTest>
#include <QWidget>
#include <memory>
#include <nlohmann/json.hpp>

namespace tarnix::adtest {

using Json = nlohmann::ordered_json;

inline Json textAd(const std::string& id, int priority, Json pages = Json::array({"home"}),
                   Json content = Json{{"text", "notice"}}) {
    return Json{{"id", id},           {"type", "text"},       {"pages", pages},
                {"content", content}, {"priority", priority}, {"validUntil", "2099-01-01T00:00:00"}};
}

inline Json imageAd(const std::string& id, const std::string& imageUrl, Json url = nullptr) {
    Json content{{"imageUrl", imageUrl}};
    if (!url.is_null())
        content["url"] = url;
    return Json{{"id", id},           {"type", "image"}, {"pages", Json::array({"home"})},
                {"content", content}, {"priority", 1},   {"validUntil", "2099-01-01T00:00:00"}};
}

inline QByteArray configFile(const Json& ads, bool enabled = true) {
    return QByteArray::fromStdString(Json{{"version", "1"}, {"enabled", enabled}, {"ads", ads}}.dump());
}

// A small upright picture with a visible pattern, as PNG bytes.
inline QByteArray pngPicture(int w = 300, int h = 400, QColor color = QColor(0x21, 0x96, 0xF3)) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QRect(w / 4, h / 4, w / 2, w / 2));
    p.setBrush(QColor(0xFF, 0x98, 0x00));
    p.drawRect(QRect(0, h - h / 5, w, h / 5));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Empties the request log at the start of a run.
inline void resetRequestLog(const QString& fileName = QStringLiteral("requests.txt")) {
    const QString dir = tarnix::testkit::artifactDir();
    if (!dir.isEmpty())
        QFile::remove(QDir(dir).filePath(fileName));
}

// One request a line: method, then path with query; appended so that several test functions add up.
inline void appendRequestLog(const testkit::FakeService& service, const QString& heading,
                             const QString& fileName = QStringLiteral("requests.txt")) {
    const QString dir = tarnix::testkit::artifactDir();
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QFile file(QDir(dir).filePath(fileName));
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    file.write("# " + heading.toUtf8() + "\n");
    for (const testkit::FakeRequest& r : service.requests())
        file.write(r.method + ' ' + r.target + " @" + QByteArray::number(r.atMs) + "ms\n");
}

inline bool saveShot(QWidget& widget, const QString& name) {
    const QString dir = tarnix::testkit::artifactDir();
    if (dir.isEmpty())
        return true;
    QDir().mkpath(dir);
    return widget.grab().toImage().save(QDir(dir).filePath(name + ".png"));
}

// The looks every screenshot test of the ads is taken in: light, dark, and right to left.
inline void addLookRows() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("locale");
    QTest::newRow("light") << false << QStringLiteral("en_US");
    QTest::newRow("dark") << true << QStringLiteral("en_US");
    QTest::newRow("rtl") << false << QStringLiteral("ar_SA");
}

// A page window in the row's look: its language first, so that the pages are built in it.
inline std::unique_ptr<testkit::PageWindow> lookWindow(bool dark, const QString& locale) {
    AppLocalizations::setCurrent(AppLocalizations::load(LocaleId::fromString(locale)));
    auto window = std::make_unique<testkit::PageWindow>(dark ? buildDarkTheme() : buildLightTheme());
    if (locale == QStringLiteral("ar_SA"))
        window->window.setLayoutDirection(Qt::RightToLeft);
    return window;
}

} // namespace tarnix::adtest
