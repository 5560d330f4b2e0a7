// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The two looks on a real window (under Xvfb with a window manager when available): a sample page
// of themed controls inside the real root, saved as screenshots and checked by pixel samples.
#include "app/app_root_widget.h"
#include "core/app_localizations.h"
#include "core/locale_provider.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "platform/device_info.h"
#include "platform/system_appearance.h"
#include "services/ad_service.h"
#include "services/download_provider.h"
#include "shell/main_window.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/root_window.h"
#include "ui/page_stack.h"
#include "ui/theme.h"
#include "ui/theme_provider.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::testkit::await;

namespace {

// Filled and outlined buttons, a focused and an unfocused input field and a card.
class SamplePage : public Page {
public:
    QPushButton* filled;
    QPushButton* outlined;
    QLineEdit* focused;
    QLineEdit* unfocused;
    QFrame* card;
    QLabel* navLabel;

    SamplePage() {
        const AppLocalizations& t = AppLocalizations::current();
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(16);
        auto* title = new QLabel(t.settings(), this);
        setRole(title, roles::kAppBarTitle);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        auto* row = new QHBoxLayout;
        filled = new QPushButton(t.ok(), this);
        outlined = new QPushButton(t.cancel(), this);
        setRole(outlined, roles::kOutlinedButton);
        row->addWidget(filled);
        row->addWidget(outlined);
        row->addStretch();
        layout->addLayout(row);
        focused = new QLineEdit(this);
        focused->setPlaceholderText(t.address());
        unfocused = new QLineEdit(this);
        unfocused->setText("127.0.0.1");
        layout->addWidget(focused);
        layout->addWidget(unfocused);
        card = new QFrame(this);
        setRole(card, roles::kCard);
        card->setFixedHeight(140);
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->addWidget(new QLabel(t.theme(), card));
        cardLayout->addWidget(new QLabel(t.darkTheme(), card));
        cardLayout->addStretch();
        layout->addWidget(card);
        layout->addStretch();
        navLabel = new QLabel(t.servers(), this);
        setRole(navLabel, roles::kNavLabel);
        navLabel->setAlignment(Qt::AlignCenter);
        layout->addWidget(navLabel);
    }
};

QColor at(const QImage& image, QWidget* widget, QWidget* root, QPoint inWidget) {
    return image.pixelColor(widget->mapTo(root, inWidget));
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void themedControlsOnARealWindow_data();
    void themedControlsOnARealWindow();
};

void TestTheme::themedControlsOnARealWindow_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("shot");
    QTest::newRow("light") << 1 << "en_US"
                           << "themed_controls_light";
    QTest::newRow("dark") << 2 << "en_US"
                          << "themed_controls_dark";
    QTest::newRow("ar_SA") << 1 << "ar_SA"
                           << "themed_controls_ar_SA";
    QTest::newRow("fa_IR dark") << 2 << "fa_IR"
                                << "themed_controls_fa_IR_dark";
}

void TestTheme::themedControlsOnARealWindow() {
    QFETCH(int, mode);
    QFETCH(QString, locale);
    QFETCH(QString, shot);
    testkit::RootWindow rig(mode, locale);
    SamplePage* page = nullptr;
    QVERIFY(rig.open([&](Providers&) -> Page* { return page = new SamplePage; }));
    MainWindow& window = rig.window;
    AppRootWidget* root = rig.root;
    QTRY_VERIFY(window.isActiveWindow());
    page->focused->setFocus();
    QTRY_VERIFY(page->focused->hasFocus());
    QTest::qWait(50);

    const Theme& theme = mode == 2 ? buildDarkTheme() : buildLightTheme();
    const QImage image = root->grab().toImage();
    const QString artifacts = tarnix::testkit::artifactDir();
    if (!artifacts.isEmpty()) {
        QDir().mkpath(artifacts);
        QVERIFY(image.save(artifacts + "/" + shot + ".png"));
    }

    // The page background, below the content.
    QCOMPARE(image.pixelColor(root->width() / 2, root->height() - 60).name(), theme.pageBackground.name());
    // The focused field has the blue border on its leading edge; the other one shows no border.
    const int midF = page->focused->height() / 2;
    const bool rtl = locale.startsWith("ar") || locale.startsWith("fa");
    const int leadF = rtl ? page->focused->width() - 1 : 0;
    QCOMPARE(at(image, page->focused, root, QPoint(leadF, midF)).name(), "#2196f3");
    QCOMPARE(at(image, page->focused, root, QPoint(page->focused->width() / 2, 1)).name(), "#2196f3");
    QCOMPARE(at(image, page->unfocused, root,
                QPoint(rtl ? page->unfocused->width() - 1 : 0, page->unfocused->height() / 2))
                 .name(),
             theme.inputFill.name());
    // The filled button in the primary colour; the outlined one shows the page through it.
    QCOMPARE(at(image, page->filled, root, QPoint(4, page->filled->height() / 2)).name(),
             theme.primary.name());
    QCOMPARE(at(image, page->outlined, root, QPoint(page->outlined->width() / 2, 4)).name(),
             theme.pageBackground.name());
    // The card's own colour inside it, the page around its rounded corner.
    QCOMPARE(at(image, page->card, root, QPoint(page->card->width() / 2, page->card->height() - 10)).name(),
             theme.card.name());
    QCOMPARE(at(image, page->card, root, QPoint(1, 1)).name(), theme.pageBackground.name());

    // Right to left: the button row starts at the right edge, and the image is the mirror.
    const QRect filled(page->filled->mapTo(root, QPoint(0, 0)), page->filled->size());
    const int margin = 24;
    if (rtl) {
        QVERIFY2(std::abs(filled.right() - (root->width() - 1 - margin)) <= 2,
                 qPrintable(QString::number(filled.right())));
        QCOMPARE(image.pixelColor(root->width() - 1 - margin - 6, filled.center().y()).name(),
                 theme.primary.name());
        QCOMPARE(image.pixelColor(margin + 6, filled.center().y()).name(), theme.pageBackground.name());
    } else {
        QVERIFY2(std::abs(filled.left() - margin) <= 2, qPrintable(QString::number(filled.left())));
        QCOMPARE(image.pixelColor(margin + 6, filled.center().y()).name(), theme.primary.name());
    }
    QCOMPARE(QApplication::layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // Navigation labels: 14 px, medium weight.
    QCOMPARE(page->navLabel->font().pixelSize(), 14);
    QCOMPARE(page->navLabel->font().weight(), QFont::Medium);
}

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
