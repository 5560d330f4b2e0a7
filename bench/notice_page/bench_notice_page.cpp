// The notice page with a long body, in an offscreen window: the time from making the page to its
// first frame on screen, and then the reader scrolling on a screen at a time until the end: the
// longest of these steps, the first one and the total. For 1,000 and 5,000 lines of text with some
// markup; wall times against the aims (first frame 200 ms, no step over 100 ms), and the widgets
// the page holds at the end, which stay as few as a short notice's however long the notice is.
#include "core/app_localizations.h"
#include "ui/notice_detail_page.h"
#include "ui/overlay_host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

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
    {
        // The program has shown windows and texts long before a notice opens: the fonts and the
        // style are set up here, not counted against the page.
        QWidget warm;
        warm.resize(420, 820);
        auto* layout = new QVBoxLayout(&warm);
        AdItem item;
        item.content.content = QStringLiteral("## Warm\n- *a* **b** `c`\n> d\n[e](https://127.0.0.1/)");
        layout->addWidget(new ui::NoticeDetailPage(item));
        warm.show();
        QApplication::processEvents();
        warm.grab();
    }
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

        // Each step: the sight moves on by a screen, the page handles what that brings and paints.
        // (A grab would visit every widget of the page, which a paint does not.)
        QScrollBar* bar = page->findChild<QScrollArea*>(QStringLiteral("noticeScroll"))->verticalScrollBar();
        QElapsedTimer total;
        total.start();
        qint64 firstStep = -1;
        qint64 longest = 0;
        qint64 longestCpu = 0;
        const qint64 scrollCpuStart = threadCpuMs();
        int steps = 0;
        std::vector<qint64> stepMs;
        while ((page->reachedBlocks() < lines || bar->value() < bar->maximum()) && steps < kMaxSteps &&
               total.elapsed() < kMaxScrollMs) {
            QElapsedTimer step;
            step.start();
            const qint64 stepCpuStart = threadCpuMs();
            bar->setValue(std::min(bar->maximum(), bar->value() + bar->pageStep()));
            QApplication::processEvents();
            // What the event loop deletes once it is back at its top; a loop run by hand does not.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            window.repaint(); // painted as the window paints itself, only what is in sight
            const qint64 ms = step.elapsed();
            if (firstStep < 0)
                firstStep = ms;
            stepMs.push_back(ms);
            longest = std::max(longest, ms);
            longestCpu = std::max(longestCpu, threadCpuMs() - stepCpuStart);
            ++steps;
        }
        const qint64 all = total.elapsed();
        const qint64 allCpu = threadCpuMs() - scrollCpuStart;
        const qsizetype made = page->reachedBlocks();
        const qsizetype widgets = page->findChildren<QWidget*>().size();
        std::printf(
            "notice page, %d lines, scrolled to the end: %lld ms (CPU %lld ms) in %d steps, first step "
            "%lld ms, longest %lld ms, CPU %lld ms (aim < %lld ms)%s; %lld of %d lines made, %lld widgets "
            "on the page\n",
            lines, static_cast<long long>(all), static_cast<long long>(allCpu), steps,
            static_cast<long long>(firstStep), static_cast<long long>(longest),
            static_cast<long long>(longestCpu), static_cast<long long>(kStepAimMs),
            above(longest, kStepAimMs), static_cast<long long>(made), lines, static_cast<long long>(widgets));
        // Later steps against earlier ones: the same when what was made before costs nothing more.
        const auto mean = [&](std::size_t from, std::size_t to) {
            qint64 sum = 0;
            for (std::size_t i = from; i < to; ++i)
                sum += stepMs[i];
            return to > from ? double(sum) / double(to - from) : 0.0;
        };
        const std::size_t tenth = std::max<std::size_t>(1, stepMs.size() / 10);
        std::printf(
            "notice page, %d lines, mean step: first tenth of the steps %.1f ms, last tenth %.1f ms\n", lines,
            mean(0, std::min(tenth, stepMs.size())),
            mean(stepMs.size() - std::min(tenth, stepMs.size()), stepMs.size()));
        if (made != lines)
            status = 1;
    }
    return status;
}
