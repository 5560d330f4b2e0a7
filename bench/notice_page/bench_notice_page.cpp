// The notice page with a long body, in an offscreen window: the time from making the page to its
// first frame on screen, and then the reader dragging the scroll bar to the end again and again
// until the last line exists: the longest of these steps, the first one and the total. For 1,000
// and 5,000 lines of text with some markup; wall times against the aims (first frame 200 ms, no
// step over 100 ms).
#include "core/app_localizations.h"
#include "ui/notice_detail_page.h"
#include "ui/overlay_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>

using namespace tarnix;

namespace {

constexpr qint64 kFirstFrameAimMs = 200;
constexpr qint64 kStepAimMs = 100;
// Bounds of the scrolling loop, in steps and in time.
constexpr int kMaxSteps = 5000;
constexpr qint64 kMaxScrollMs = 120'000;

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

// The interface thread's own CPU time, which other work on a busy machine does not inflate.
qint64 threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

const char* above(qint64 ms, qint64 aim) {
    return ms < aim ? "" : "  ABOVE AIM";
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppLocalizations::setCurrent(
        AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
    applyTheme(app, buildLightTheme());
    int status = 0;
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
        const qint64 cpuStart = threadCpuMs();
        auto* page = new ui::NoticeDetailPage(item);
        layout->addWidget(page);
        window.show();
        QApplication::processEvents();
        window.grab(); // the first frame, painted
        const qint64 first = t.elapsed();
        const qint64 firstCpu = threadCpuMs() - cpuStart;
        std::printf("notice page, %d lines, first frame: %lld ms, CPU %lld ms (aim < %lld ms)%s\n", lines,
                    static_cast<long long>(first), static_cast<long long>(firstCpu),
                    static_cast<long long>(kFirstFrameAimMs), above(first, kFirstFrameAimMs));
        if (page->document().blocks.size() != lines)
            return 1;

        // Each step: the scroll bar jumps to its end, the page handles what that brings and paints.
        // (A grab would visit every widget of the page, which a paint does not.)
        QScrollBar* bar = page->findChild<QScrollArea*>(QStringLiteral("noticeScroll"))->verticalScrollBar();
        QElapsedTimer total;
        total.start();
        qint64 firstStep = -1;
        qint64 longest = 0;
        qint64 longestCpu = 0;
        const qint64 scrollCpuStart = threadCpuMs();
        int steps = 0;
        while (page->blockWidgets().size() < lines && steps < kMaxSteps && total.elapsed() < kMaxScrollMs) {
            QElapsedTimer step;
            step.start();
            const qint64 stepCpuStart = threadCpuMs();
            bar->setValue(bar->maximum());
            QApplication::processEvents();
            window.repaint(); // painted as the window paints itself, only what is in sight
            const qint64 ms = step.elapsed();
            if (firstStep < 0)
                firstStep = ms;
            longest = std::max(longest, ms);
            longestCpu = std::max(longestCpu, threadCpuMs() - stepCpuStart);
            ++steps;
        }
        const qint64 all = total.elapsed();
        const qint64 allCpu = threadCpuMs() - scrollCpuStart;
        const qsizetype made = page->blockWidgets().size();
        std::printf(
            "notice page, %d lines, scrolled to the end: %lld ms (CPU %lld ms) in %d steps, first step "
            "%lld ms, longest %lld ms, CPU %lld ms (aim < %lld ms)%s; %lld of %d lines made\n",
            lines, static_cast<long long>(all), static_cast<long long>(allCpu), steps,
            static_cast<long long>(firstStep), static_cast<long long>(longest),
            static_cast<long long>(longestCpu), static_cast<long long>(kStepAimMs),
            above(longest, kStepAimMs), static_cast<long long>(made), lines);
        if (made != lines)
            status = 1;
    }
    return status;
}
