// The image ad's dialog as the overlay shows it: the countdown from 10, the box inside 90 % x 70 %
// of the window, the "learn more" bar, and what the close button, the picture and the area around
// the box do.
#include "ad_test_support.h"

#include "core/app_localizations.h"
#include "services/image_ad_dialog.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/overlay_host.h"

#include <QLabel>
#include <QTest>
#include <memory>

using namespace tarnix;
using namespace tarnix::adtest;
using namespace std::chrono_literals;
using OptText = std::optional<QString>;

// Drives a real image ad dialog inside a fake overlay window and judges it by what can be seen
// from outside: label texts, geometry, opened links and the number of closes. Each test goes
// through open(), which wires the dialog's close callback to m_closes and hands it to the window's
// overlay host. Qt Test runs init() and cleanup() around every data row, so each row gets a new
// window and a zero count.
class TestImageAdDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        m_window = std::make_unique<fakes::OverlayWindow>();
        QVERIFY(m_window->show());
        m_closes = 0;
    }
    void cleanup() { m_window.reset(); }

    void countdown() {
        // Short timings bring ten ticks down to roughly 320 ms, 20 for the fade and 10 x 30 for
        // the ticks.
        ImageAdDialog* dialog = open(ad(OptText("https://promo.example")), {.fadeIn = 20ms, .tick = 30ms});
        QStringList shown;
        // The "10" text has to be read here, before the first tick; the ticks then add 9 down to
        // 1.
        shown << dialog->countdownLabel()->text();
        int ticks = 0;
        // The final tick reports 0: it is counted but its text is not recorded, which gives ten
        // ticks and ten texts. The close must come after that tick, so m_closes is still 0 in
        // every call.
        connect(dialog, &ImageAdDialog::countdownTick, this, [&, dialog](int remaining) {
            ++ticks;
            QCOMPARE(m_closes, 0);
            if (remaining > 0)
                shown << dialog->countdownLabel()->text();
        });
        QTRY_COMPARE_WITH_TIMEOUT(m_closes, 1, 5000);
        QStringList expected;
        for (int s = 10; s >= 1; --s)
            expected << QString("Closes in %1 sec").arg(s);
        QCOMPARE(shown, expected);
        QCOMPARE(ticks, 10);
        // Leaves room for about three more ticks, so a countdown that ran on and closed twice
        // would show up.
        QTest::qWait(100);
        QCOMPARE(m_closes, 1);
    }

    void learnMoreBar_data() {
        QTest::addColumn<OptText>("url");
        QTest::addColumn<bool>("bar");
        QTest::newRow("no link") << OptText() << false;
        // An empty string still counts as a link here; only an absent optional leaves the bar out.
        QTest::newRow("empty link") << OptText("") << true;
        QTest::newRow("link") << OptText("https://promo.example") << true;
    }
    void learnMoreBar() {
        QFETCH(OptText, url);
        QFETCH(bool, bar);
        ImageAdDialog* dialog = open(ad(url));
        QCOMPARE(dialog->learnMoreBar() != nullptr, bar);
        if (bar) {
            // The bar must let clicks through to the picture, which taps() relies on when it
            // clicks near the bottom of the box.
            QVERIFY(dialog->learnMoreBar()->testAttribute(Qt::WA_TransparentForMouseEvents));
            QVERIFY(dialog->boxRect().contains(dialog->learnMoreBar()->geometry()));
        }
    }

    void taps_data() {
        QTest::addColumn<OptText>("url");
        QTest::addColumn<QString>("opened");
        QTest::newRow("web link") << OptText("https://promo.example/a?b=1") << "https://promo.example/a?b=1";
        QTest::newRow("empty link only closes") << OptText("") << "";
        QTest::newRow("no link only closes") << OptText() << "";
        // A refused link still closes the dialog; it just never reaches the desktop.
        QTest::newRow("script link refused") << OptText("javascript:alert(1)") << "";
        QTest::newRow("file link refused") << OptText("file:///etc/passwd") << "";
        QTest::newRow("unparsable refused") << OptText("http://[bad") << "";
    }
    void taps() {
        QFETCH(OptText, url);
        QFETCH(QString, opened);
        fakes::RecordingDesktop desktop;
        desktop.opens = true;
        ImageAdDialog* dialog = open(ad(url));
        const QRect box = dialog->boxRect();
        // Outside the box: nothing at all.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(box.left() / 2, box.top() / 2));
        QTest::mouseClick(dialog, Qt::LeftButton, {},
                          QPoint(box.center().x(), (box.bottom() + dialog->height()) / 2));
        // Gives a delayed close or open time to happen before the checks that nothing did.
        QTest::qWait(50);
        QCOMPARE(m_closes, 0);
        QVERIFY(desktop.opened.isEmpty());
        // On the picture, through the bar when there is one.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(box.center().x(), box.bottom() - 20));
        QTRY_COMPARE(m_closes, 1);
        // An empty expected text means no open call at all, not a call with an empty URL.
        QCOMPARE(desktop.opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
    }

    void closeButton() {
        fakes::RecordingDesktop desktop;
        ImageAdDialog* dialog = open(ad(OptText("https://promo.example")));
        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        // Checked without retrying, so the close has to happen within the click itself.
        QCOMPARE(m_closes, 1);
        QVERIFY(desktop.opened.isEmpty());
        // Closed once: neither the countdown nor a second click closes again.
        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        QCOMPARE(m_closes, 1);
    }

    void boxFitsTheWindow_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("window");
        // In a 420 x 820 window the limits are 378 x 574. At full width this picture needs a
        // height of 567, so width is the tighter limit; in the 380 x 700 row below it would need
        // 513 of 490, so height is.
        QTest::newRow("upright") << QSize(600, 900) << QSize(420, 820);
        QTest::newRow("tall strip") << QSize(100, 2000) << QSize(420, 820);
        QTest::newRow("wide banner") << QSize(1600, 200) << QSize(420, 820);
        QTest::newRow("small window") << QSize(600, 900) << QSize(380, 700);
        // A default QSize is invalid, so no image is built and the dialog gets std::nullopt.
        QTest::newRow("broken picture") << QSize() << QSize(420, 820);
    }
    void boxFitsTheWindow() {
        QFETCH(QSize, picture);
        QFETCH(QSize, window);
        m_window->window.resize(window);
        // The box is measured against the window, so the new size must have arrived before the
        // dialog opens.
        QTRY_COMPARE(m_window->window.size(), window);
        std::optional<QImage> image;
        if (picture.isValid())
            image = QImage::fromData(pngPicture(picture.width(), picture.height()));
        ImageAdDialog* dialog = open(ad(OptText()), {}, image);
        const QRect box = dialog->boxRect();
        QVERIFY2(box.width() <= 0.9 * window.width() + 1, qPrintable(QString::number(box.width())));
        QVERIFY2(box.height() <= 0.7 * window.height() + 1, qPrintable(QString::number(box.height())));
        QVERIFY(box.width() > 0 && box.height() > 0);
        QVERIFY(qAbs(box.center().x() - window.width() / 2) <= 1);
        QVERIFY(qAbs(box.center().y() - window.height() / 2) <= 1);
        if (image) {
            const double shape = double(box.height()) / box.width();
            // Whole-pixel rounding distorts thin boxes. The tall strip has a shape of 20 and a
            // width near 29, where one pixel shifts the ratio by about 0.7; the relative part
            // allows about 1. The constant part serves flat banners.
            QVERIFY(qAbs(shape - double(picture.height()) / picture.width()) < 0.05 * shape + 0.02);
        }
    }

    void brokenAndMissingPictures_data() {
        QTest::addColumn<OptText>("imageUrl");
        QTest::newRow("broken") << OptText("https://img.example/p.png");
        QTest::newRow("no picture") << OptText();
    }
    void brokenAndMissingPictures() {
        QFETCH(OptText, imageUrl);
        AdItem item = ad(OptText());
        item.content.imageUrl = imageUrl;
        // Naming only fadeIn replaces the whole default argument of open(), so tick falls back to
        // the struct's own default, not 5000 ms.
        ImageAdDialog* dialog = open(item, {.fadeIn = 1ms}, std::nullopt);
        QTRY_VERIFY(dialog->isCountingDown());
        QVERIFY(saveShot(m_window->window,
                         QString("image_ad_dialog-%1").arg(QTest::currentDataTag()).replace(' ', '_')));
    }

private:
    static AdItem ad(OptText url) {
        AdItem item;
        item.id = "img";
        item.type = "image";
        item.content.imageUrl = "https://img.example/p.png";
        item.content.url = std::move(url);
        return item;
    }
    // With 5 s ticks the countdown needs about 50 s, so it cannot cause a close in tests that are
    // about clicks.
    ImageAdDialog* open(const AdItem& item, ImageAdDialogTimings timings = {.fadeIn = 10ms, .tick = 5000ms},
                        std::optional<QImage> picture = QImage::fromData(pngPicture())) {
        auto* dialog = new ImageAdDialog(
            item, [this] { ++m_closes; }, picture, timings, m_window->page);
        // Both dismiss routes of the host are off, leaving closes to the dialog. Filling the
        // window makes dialog and window coordinates agree, which the centring checks and the
        // clicks outside the box need.
        m_window->host->open(dialog, {.barrierDismissible = false,
                                      .backDismissible = false,
                                      .name = "imageAdDialog",
                                      .transparentBarrier = true,
                                      .fillWindow = true});
        // Lets the event loop run once so that pending events are handled before callers read
        // geometry or click.
        QTest::qWait(1);
        return dialog;
    }

    std::unique_ptr<fakes::OverlayWindow> m_window;
    int m_closes = 0;
};

// Q_OBJECT sits in a .cpp file, so the moc output has to be included below for the test to link.
QTEST_MAIN(TestImageAdDialog)
#include "tst_image_ad_dialog.moc"
