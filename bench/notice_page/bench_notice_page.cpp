// The notice page with a long body: the time from making the page to its first frame on screen,
// for 1,000 and 5,000 lines of text with some markup, in an offscreen window. Reports wall times
// against the 200 ms aim.
#include "core/app_localizations.h"
#include "ui/notice_detail_page.h"
#include "ui/overlay_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <cstdio>

using namespace tarnix;

namespace {

constexpr qint64 kAimMs = 200;

QString body(int lines) {
    QStringList out;
    for (int i = 0; i < lines; ++i) {
        switch (i % 10) {
        case 0:
            out << QStringLiteral("## Part %1").arg(i / 10);
            break;
        case 5:
            out << QStringLiteral("- Item %1 with **bold** and *italic* text").arg(i);
            break;
        default:
            out << QStringLiteral("Line %1 of the notice, see [the page](https://127.0.0.1/n%1).").arg(i);
        }
    }
    return out.join(QLatin1Char('\n'));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppLocalizations::setCurrent(
        AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
    applyTheme(app, buildLightTheme());
    for (const int lines : {1000, 5000}) {
        AdItem item;
        item.content.text = QStringLiteral("Long notice");
        item.content.content = body(lines);
        QWidget window;
        window.resize(420, 820);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        OverlayHost::install(&window)->setTheme(buildLightTheme());
        QElapsedTimer t;
        t.start();
        auto* page = new ui::NoticeDetailPage(item);
        layout->addWidget(page);
        window.show();
        QApplication::processEvents();
        window.grab(); // the first frame, painted
        const qint64 ms = t.elapsed();
        std::printf("notice page, %d lines, first frame: %lld ms (aim < %lld ms)%s\n", lines,
                    static_cast<long long>(ms), static_cast<long long>(kAimMs),
                    ms < kAimMs ? "" : "  ABOVE AIM");
        if (page->document().blocks.size() != lines)
            return 1;
    }
    return 0;
}
