// The legibility check itself, on small windows broken on purpose: each break is rejected with the
// name of the widget at fault, and the same window drawn soundly passes with that widget judged.
#undef QT_NO_CAST_FROM_ASCII
#include "support/legibility.h"
#include "support/window_wait.h"
#include "ui/overlay_host.h"
#include "ui/page.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

const QColor kPage(0xF5, 0xF5, 0xF5);
const QColor kInk(0x1C, 0x1B, 0x1F);
const QColor kField(0xEE, 0xEE, 0xEE);

void paintBackground(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

QLabel* label(const QString& text, const QString& name, QWidget* parent, const QColor& ink = kInk) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f = l->font();
    f.setPixelSize(14);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, ink);
    l->setPalette(p);
    return l;
}

// A field drawn by the style, filled in its own colour.
template <typename W> W* filled(W* w, const QColor& text, const QColor& fill = kField) {
    QPalette p = w->palette();
    for (auto role : {QPalette::Base, QPalette::Button})
        p.setColor(role, fill);
    for (auto role : {QPalette::Text, QPalette::ButtonText})
        p.setColor(role, text);
    w->setPalette(p);
    return w;
}

// A list of twelve rows in a short scrolling area, most of them below the fold.
struct ScrolledRows {
    QScrollArea* area;
    QWidget* content;
    QVBoxLayout* list;
};

ScrolledRows scrolledRows(const QString& name, QVBoxLayout* column) {
    auto* area = new QScrollArea;
    area->setObjectName(name);
    area->setWidgetResizable(true);
    area->setFixedHeight(120);
    auto* content = new QWidget;
    paintBackground(content, kPage);
    auto* list = new QVBoxLayout(content);
    for (int i = 0; i < 12; ++i)
        list->addWidget(label(QString("Row %1").arg(i), QString("row%1").arg(i), content));
    area->setWidget(content);
    column->addWidget(area);
    return {area, content, list};
}

// A transparent label whose parent draws a dark outline just inside the label's own box.
class OutlinedBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(QColor(0x20, 0x20, 0x20));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

// The page colour as the text colour: what the back arrow of a pushed page is drawn in when broken.
const Theme& arrowInPageColour() {
    static const Theme theme = [] {
        Theme t = buildLightTheme();
        t.onSurface = t.pageBackground;
        return t;
    }();
    return theme;
}

QPixmap glyph(const QColor& colour) {
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(4, 4, 16, 16));
    return pixmap;
}

// Builds the window of one case: broken, or drawn soundly. Answers the widget the check must name.
using Builder = QString (*)(QWidget* window, QVBoxLayout* column, bool broken);

struct Case {
    const char* name;
    Builder build;
};

const Case kCases[] = {
    {"back_arrow_in_page_colour",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         OverlayHost::install(window)->setTheme(broken ? arrowInPageColour() : buildLightTheme());
         paintBackground(window, buildLightTheme().pageBackground);
         auto* page = new Page;
         auto* row = new QHBoxLayout(page);
         row->addWidget(page->makeBackButton());
         row->addWidget(label("Add server", "pageTitle", page), 1);
         column->addWidget(page);
         return QStringLiteral("backButton");
     }},
    {"label_cut_to_7px_high",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         QLabel* l = label("Server list", "shortLabel", nullptr);
         if (broken)
             l->setFixedHeight(7);
         column->addWidget(l);
         return QStringLiteral("shortLabel");
     }},
    {"field_text_in_field_colour",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* field = filled(new QLineEdit("vless://a@127.0.0.1:1#node"), broken ? kField : kInk);
         field->setObjectName("linkField");
         column->addWidget(field);
         return QStringLiteral("linkField");
     }},
    {"field_placeholder_faint",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* field = filled(new QLineEdit, kInk);
         field->setObjectName("nameField");
         field->setPlaceholderText("Name of the node");
         QPalette p = field->palette();
         p.setColor(QPalette::PlaceholderText, broken ? QColor(0xD0, 0xD0, 0xD0) : QColor(0x70, 0x70, 0x70));
         field->setPalette(p);
         column->addWidget(field);
         return QStringLiteral("nameField");
     }},
    {"outline_carries_unreadable_text",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* box = new OutlinedBox;
         auto* inside = new QVBoxLayout(box);
         inside->setContentsMargins(0, 0, 0, 0);
         QLabel* l =
             label("Remaining traffic", "outlinedText", box, broken ? QColor(0xDD, 0xDD, 0xDD) : kInk);
         l->setFixedHeight(l->fontMetrics().height());
         inside->addWidget(l);
         column->addWidget(box);
         return QStringLiteral("outlinedText");
     }},
    {"text_below_the_fold_unreadable",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         const ScrolledRows rows = scrolledRows("longList", column);
         rows.list->addWidget(
             label("Last row", "lastRow", rows.content, broken ? QColor(0xE8, 0xE8, 0xE8) : kInk));
         return QStringLiteral("lastRow");
     }},
    // A list that makes its rows as they come into sight and lets go of those far behind, as the
    // notice page does: the row made only once the list is scrolled to its end is judged too.
    {"row_made_when_scrolled_to_unreadable",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         const auto [area, content, list] = scrolledRows("growingList", column);
         QScrollBar* bar = area->verticalScrollBar();
         QObject::connect(bar, &QScrollBar::valueChanged, content, [=](int value) {
             if (value < bar->maximum() || content->findChild<QLabel*>("madeRow"))
                 return;
             // The first row goes; its place keeps its height, so the others stay where they are.
             QLabel* first = content->findChild<QLabel*>("row0");
             const int height = first->height();
             delete first;
             list->insertSpacing(0, height);
             QLabel* made = label("Made row", "madeRow", content, broken ? QColor(0xE8, 0xE8, 0xE8) : kInk);
             list->addWidget(made);
             made->show();
         });
         return QStringLiteral("madeRow");
     }},
    {"sibling_texts_drawn_over_each_other",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* holder = new QWidget;
         holder->setFixedHeight(60);
         QLabel* first = label("Connected", "stateText", holder);
         QLabel* second = label("00:00:01", "timeText", holder);
         first->adjustSize();
         second->adjustSize();
         first->move(10, 10);
         second->move(broken ? 30 : 160, broken ? 12 : 10);
         column->addWidget(holder);
         return QStringLiteral("stateText");
     }},
    {"drop_down_text_in_its_fill",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* select = filled(new QComboBox, broken ? kField : kInk);
         select->setObjectName("intervalSelect");
         select->addItems({"Every 12 hours", "Never"});
         column->addWidget(select);
         return QStringLiteral("intervalSelect");
     }},
    {"tab_text_in_page_colour",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         paintBackground(window, kPage);
         auto* tabs = new QTabBar;
         tabs->setObjectName("formTabs");
         tabs->setDrawBase(false);
         tabs->addTab("Share link");
         tabs->addTab("Manual");
         tabs->setStyleSheet(QString("QTabBar::tab { background: transparent; color: %1; padding: 8px; }")
                                 .arg((broken ? QColor(0xEC, 0xEC, 0xEC) : kInk).name()));
         column->addWidget(tabs);
         return QStringLiteral("formTabs");
     }},
    {"image_label_in_page_colour",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         paintBackground(window, kPage);
         QLabel* image = label({}, "logoImage", nullptr);
         image->setPixmap(glyph(broken ? kPage : QColor(0x15, 0x65, 0xC0)));
         column->addWidget(image);
         return QStringLiteral("logoImage");
     }},
    {"open_popup_items_in_list_colour",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* select = filled(new QComboBox, kInk);
         select->setObjectName("protocolSelect");
         select->addItems({"vless", "vmess", "trojan"});
         select->view()->setObjectName("protocolList");
         QPalette p = select->view()->palette();
         p.setColor(QPalette::Base, Qt::white);
         p.setColor(QPalette::Window, Qt::white);
         p.setColor(QPalette::Text, broken ? QColor(0xF8, 0xF8, 0xF8) : kInk);
         p.setColor(QPalette::Highlight, QColor(0x15, 0x65, 0xC0));
         p.setColor(QPalette::HighlightedText, Qt::white);
         select->view()->setPalette(p);
         column->addWidget(select);
         return QStringLiteral("protocolList");
     }},
};

} // namespace

class TestLegibilityCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cases_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("broken");
        for (int i = 0; i < int(std::size(kCases)); ++i)
            for (const bool broken : {true, false})
                QTest::addRow("%s_%s", kCases[i].name, broken ? "broken" : "sound") << i << broken;
    }
    // Broken: a problem names the widget. Sound: no problem, and the widget was judged.
    void cases() {
        QFETCH(int, index);
        QFETCH(bool, broken);
        QWidget window;
        window.setObjectName("window");
        window.resize(320, 200);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(12, 12, 12, 12);
        const QString culprit = kCases[index].build(&window, column, broken);
        column->addStretch(1);
        window.show();
        QVERIFY(testkit::waitForWindowExposed(&window));
        auto* select = window.findChild<QComboBox*>();
        if (select && select->view()->objectName() == "protocolList") {
            select->showPopup();
            QTRY_VERIFY(select->view()->isVisible());
        }
        LegibilityCheck check(&window);
        const QStringList problems = check.problems(QTest::currentDataTag());
        const QStringList readings = check.readings();
        if (select)
            select->hidePopup();
        const auto names = [&](const QStringList& lines) {
            return std::any_of(lines.cbegin(), lines.cend(),
                               [&](const QString& line) { return line.contains(culprit); });
        };
        if (broken) {
            QVERIFY2(names(problems),
                     qPrintable("not rejected: " + culprit + "\n" + (problems + readings).join('\n')));
        } else {
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QVERIFY2(names(readings), qPrintable("not judged: " + culprit + "\n" + readings.join('\n')));
        }
    }
};

QTEST_MAIN(TestLegibilityCheck)
#include "tst_legibility_check.moc"
