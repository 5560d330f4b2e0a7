// The shared widgets inside the real root and window (under Xvfb with a window manager when
// available), in light, dark and right to left: list tiles, both button styles, a card, a counted
// input and a toast on the page, then each confirm-dialog layout, the loading dialog and a sheet of
// option tiles over it. Every state is saved as a screenshot and checked by pixel samples.
#undef QT_NO_CAST_FROM_ASCII
#include "app/app_root_widget.h"
#include "core/app_localizations.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/root_window.h"
#include "support/window_wait.h"
#include "ui/confirm_dialog.h"
#include "ui/counted_text_input.h"
#include "ui/icon_view.h"
#include "ui/page_stack.h"
#include "ui/shared_widgets.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::testkit::await;
using namespace std::chrono_literals;

namespace {

class GalleryPage : public Page {
public:
    ListTile* tile = nullptr;
    QPushButton* filled = nullptr;
    QPushButton* outlined = nullptr;
    CardContainer* card = nullptr;
    CountedTextInput* input = nullptr;

    void build() {
        const AppLocalizations& t = AppLocalizations::current();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(16, 90, 16, 16);
        column->setSpacing(12);
        tile = UIUtils::listTile(this, {.title = t.settings(), .subtitle = t.theme(), .onTap = [] {}});
        column->addWidget(tile);
        column->addWidget(UIUtils::listTile(this, {.title = t.darkTheme()}));
        auto* row = new QHBoxLayout;
        filled = new QPushButton(t.ok(), this);
        filledButtonStyle(this).apply(filled);
        outlined = new QPushButton(t.cancel(), this);
        outlinedButtonStyle(this).apply(outlined);
        row->addWidget(filled);
        row->addWidget(outlined);
        row->addStretch();
        column->addLayout(row);
        auto* inside = new QWidget;
        auto* insideLayout = new QVBoxLayout(inside);
        insideLayout->setContentsMargins(0, 0, 0, 0);
        insideLayout->addWidget(makeTextLabel(t.servers(), 16, 600, UIUtils::theme(this).onSurface));
        insideLayout->addWidget(new IconLabelPairRow("12.5K", "2.1.0", UIUtils::theme(this)));
        card = cardContainer(inside, this);
        column->addWidget(card);
        input = new CountedTextInput("vless://", QRegularExpression("[\\x21-\\x7E\\n]"), this);
        input->setFixedHeight(140);
        input->setText("vless://127.0.0.1:443");
        column->addWidget(input);
        column->addStretch();
    }
};

QWidget* optionSheet(QWidget* context) {
    auto* sheet = new QWidget;
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(16, 20, 16, 24);
    column->setSpacing(12);
    const QList<std::tuple<QColor, ui::Icon, QString, QString>> options{
        {QColor(0x21, 0x96, 0xF3), ui::Icon::FragmentStandard, "Standard", "Splits the first packet"},
        {QColor(0xFF, 0x98, 0x00), ui::Icon::FragmentAggressive, "Aggressive", "Smaller pieces, more often"},
        {QColor(0x9E, 0x9E, 0x9E), ui::Icon::FragmentDisabled, "Off", "No fragments"},
    };
    int i = 0;
    for (const auto& [color, icon, title, subtitle] : options) {
        const int value = i++;
        OptionTile* tile = UIUtils::optionTile(
            context, {.color = color, .icon = icon, .title = title, .subtitle = subtitle});
        tile->setObjectName("option" + QString::number(value));
        QObject::connect(tile, &QAbstractButton::clicked, tile,
                         [tile, value] { UIUtils::closeDialog(tile, value); });
        column->addWidget(tile);
    }
    return sheet;
}

void save(const QImage& image, const QString& name) {
    const QString dir = tarnix::testkit::artifactDir();
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QVERIFY(image.save(dir + "/" + name + ".png"));
}

bool darker(const QColor& a, const QColor& b) {
    return a.lightness() < b.lightness();
}

// How far apart two pictures of the same size are: the summed difference of their grey levels.
qint64 difference(const QImage& a, const QImage& b) {
    qint64 sum = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
    return sum;
}

} // namespace

class TestWidgetGallery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void gallery_data();
    void fittedButtonsCutOnlyWhenShort();
    void gallery();
};

// A row of two fitted buttons: whole labels where the row has room, cut labels that fit their
// buttons where it has not, and whole again once the row is wide again.
void TestWidgetGallery::fittedButtonsCutOnlyWhenShort() {
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    QList<QPushButton*> buttons;
    for (const QString& text : {QString("Switch Server"), QString("Delete Invalid Nodes")}) {
        auto* b = new QPushButton(text, &row);
        filledButtonStyle(&row).apply(b);
        fitButton(b, 68, 120);
        layout->addWidget(b);
        buttons << b;
    }
    const auto whole = [&] {
        for (QPushButton* b : buttons)
            if (b->text() != b->toolTip())
                return false;
        return true;
    };
    const auto fitting = [&] {
        for (QPushButton* b : buttons)
            if (b->fontMetrics().horizontalAdvance(b->text()) > b->width())
                return false;
        return true;
    };
    row.resize(420, 60);
    row.show();
    QVERIFY(testkit::waitForWindowExposed(&row));
    QTRY_VERIFY(whole());
    row.resize(200, 60);
    QTRY_VERIFY(!whole() && fitting());
    row.resize(420, 60);
    QTRY_VERIFY(whole() && fitting());
}

void TestWidgetGallery::gallery_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("name");
    QTest::newRow("light") << 1 << "en_US"
                           << "light";
    QTest::newRow("dark") << 2 << "en_US"
                          << "dark";
    QTest::newRow("right to left") << 1 << "ar_SA"
                                   << "rtl_ar_SA";
}

void TestWidgetGallery::gallery() {
    QFETCH(int, mode);
    QFETCH(QString, locale);
    QFETCH(QString, name);
    testkit::RootWindow rig(mode, locale);
    GalleryPage* page = nullptr;
    QVERIFY(rig.open([&](Providers&) -> Page* { return page = new GalleryPage; }));
    AppRootWidget* root = rig.root;
    page->build();
    QTRY_COMPARE(root->size(), QSize(420, 820));
    const bool rtl = locale == "ar_SA";
    QCOMPARE(page->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    const Theme& theme = mode == 2 ? buildDarkTheme() : buildLightTheme();
    QCOMPARE(&UIUtils::theme(page), &theme);
    OverlayHost& host = root->overlay();
    const AppLocalizations& t = AppLocalizations::current();

    // The page with a toast at the top.
    UIUtils::showToast(page, t.linkCopied(), std::nullopt, 20s);
    QTRY_VERIFY(host.toast());
    auto* toast = static_cast<ToastView*>(host.toast());
    QTRY_COMPARE(toast->opacity(), 1.0);
    QImage shot = root->grab().toImage();
    save(shot, "gallery_" + name + "_page");
    const QRect box = toast->box().translated(toast->pos());
    QCOMPARE(box.topLeft(), QPoint(16, 15));
    const QString toastColour = theme.isDark() ? "#424242" : "#333333";
    QCOMPARE(shot.pixelColor(box.left() + 6, box.center().y()).name(), toastColour);
    QCOMPARE(shot.pixelColor(box.right() - 6, box.center().y()).name(), toastColour);
    // Filled button in the primary colour, card in its own colour, the page around them.
    const QPoint filledAt = page->filled->mapTo(root, QPoint(4, page->filled->height() / 2));
    QCOMPARE(shot.pixelColor(filledAt).name(), theme.primary.name());
    const QRect card = page->card->cardRect().translated(page->card->mapTo(root, QPoint(0, 0)));
    QCOMPARE(shot.pixelColor(card.center().x(), card.bottom() - 3).name(), page->card->color().name());
    QCOMPARE(page->input->counter()->text(), QString("21/800"));

    // Each confirm layout over the page, inside the window, the page dimmed around it.
    const QList<std::pair<QString, ConfirmDialogArgs>> layouts{
        {"confirm_plain", {.title = t.confirmDelete(), .message = t.deleteServer()}},
        {"confirm_delete_choice",
         {.title = t.deleteServer(), .confirmColor = QColor(0xF4, 0x43, 0x36), .deleteChoice = true}},
        {"confirm_test_method", {.title = t.testLatency(), .testMethodChoice = true}},
        {"confirm_switch",
         {.title = t.autoSelectNode(), .message = t.switchNodeDesc(), .confirmText = t.switchNode()}},
    };
    for (const auto& [shotName, args] : layouts) {
        auto task = UIUtils::showConfirmDialog(page, args);
        DialogHandle dialog = host.layerNamed("confirmDialog");
        QVERIFY(dialog.isOpen());
        QCoreApplication::processEvents();
        shot = root->grab().toImage();
        save(shot, "gallery_" + name + "_" + shotName);
        const QRect panel = dialog.layer()->panel()->geometry();
        QVERIFY2(QRect(0, 0, 420, 820).contains(panel), qPrintable(shotName));
        QVERIFY(panel.width() >= 280);
        QVERIFY(darker(shot.pixelColor(8, 810), theme.pageBackground));
        // The buttons stand at the end of their row: right, or left for right-to-left text.
        QList<QAbstractButton*> buttons = dialog.content()->findChildren<QAbstractButton*>();
        buttons.removeIf([](QAbstractButton* b) { return b->text().isEmpty(); }); // the close icon
        QAbstractButton* last = nullptr;
        for (QAbstractButton* b : buttons)
            if (b->objectName() == "confirmButton" || b->objectName() == "deleteAllNodesButton" ||
                b->objectName() == "realConnectionTestButton")
                last = b;
        QVERIFY(last);
        // A label is cut only when the row has no room for the whole of every label.
        int needed = 8 * (int(buttons.size()) - 1);
        for (QAbstractButton* b : buttons)
            needed += b->fontMetrics().horizontalAdvance(b->toolTip()) + 24;
        const int room = dialog.content()->contentsRect().width() - 48;
        for (QAbstractButton* b : buttons) {
            if (needed <= room)
                QVERIFY2(b->text() == b->toolTip(),
                         qPrintable(shotName + ": " + b->text() + " for " + b->toolTip() + " with room " +
                                    QString::number(room) + " of " + QString::number(needed)));
            QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) <= b->width(), qPrintable(b->text()));
        }
        const QRect lastRect(last->mapTo(root, QPoint(0, 0)), last->size());
        if (rtl)
            QVERIFY(lastRect.left() - panel.left() < 40);
        else
            QVERIFY(panel.right() - lastRect.right() < 40);
        dialog.close();
        QCOMPARE(await(std::move(task), 5s), false);
    }

    // The loading dialog, as small as its content.
    DialogHandle loading = UIUtils::showLoadingDialog(page, t.testing(), "3 / 10");
    QCoreApplication::processEvents();
    shot = root->grab().toImage();
    save(shot, "gallery_" + name + "_loading");
    QVERIFY(loading.layer()->panel()->width() < 340);
    loading.close();

    // A sheet of option tiles sliding up to the bottom edge.
    auto sheetTask = UIUtils::showBottomSheet(page, optionSheet(page), {.name = "optionSheet"});
    DialogHandle sheet = host.layerNamed("optionSheet");
    QTRY_COMPARE_WITH_TIMEOUT(sheet.layer()->panel()->geometry().bottom(), 819, 3000);
    QTest::qWait(50);
    shot = root->grab().toImage();
    save(shot, "gallery_" + name + "_sheet");
    auto* option = sheet.content()->findChild<OptionTile*>("option1");
    QVERIFY(option);
    ui::IconView* chevron = option->chevron();
    QLabel* title = option->titleLabel();
    // The chevron sits at the end of the tile and points forwards: mirrored right to left.
    if (rtl)
        QVERIFY(chevron->geometry().right() < title->geometry().left());
    else
        QVERIFY(chevron->geometry().left() > title->geometry().right());
    ui::IconView ltr(ui::Icon::OptionChevron, 16);
    ltr.setLayoutDirection(Qt::LeftToRight);
    ltr.setColor(chevron->color());
    ltr.resize(chevron->size());
    const QImage ltrImage = ltr.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage shown = chevron->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Drawn glyphs differ by a little anti-aliasing: the nearer picture decides.
    const qint64 toMirrored = difference(shown, ltrImage.mirrored(true, false));
    const qint64 toPlain = difference(shown, ltrImage);
    QVERIFY2(rtl ? toMirrored < toPlain : toPlain < toMirrored,
             qPrintable(QString("%1 %2").arg(toMirrored).arg(toPlain)));
    QTest::mouseClick(option, Qt::LeftButton);
    QCOMPARE(await(std::move(sheetTask), 5s), QVariant(1));
}

QTEST_MAIN(TestWidgetGallery)
#include "tst_widget_gallery.moc"
