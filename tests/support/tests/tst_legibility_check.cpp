// The legibility check itself, on small windows broken on purpose: each break is rejected with the
// name of the widget at fault, and the same window drawn soundly passes with that widget judged.
#undef QT_NO_CAST_FROM_ASCII
#include "support/legibility.h"
#include "support/window_wait.h"
#include "ui/elided_text.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/overlay_host.h"
#include "ui/page.h"
#include "ui/painted_marks.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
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

// An empty field named name whose hint is drawn in the hint colour.
QLineEdit* hintedField(const char* name, const char* hint, const QColor& hintColor) {
    auto* field = filled(new QLineEdit, kInk);
    field->setObjectName(name);
    field->setPlaceholderText(hint);
    QPalette p = field->palette();
    p.setColor(QPalette::PlaceholderText, hintColor);
    field->setPalette(p);
    return field;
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
class OutlinedBox : public QWidget, public ui::PaintedMarks {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(QColor(0x20, 0x20, 0x20));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        markSurface(p, rect());
    }
};

// A glyph painted by hand: a forward arrow, drawn for a direction, noting it or not.
class PaintedArrow : public QWidget, public ui::PaintedMarks {
public:
    PaintedArrow(bool notes, bool followsLayout)
        : m_notes(notes)
        , m_followsLayout(followsLayout) {
        setFixedSize(32, 32);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        const Qt::LayoutDirection direction = m_followsLayout ? layoutDirection() : Qt::LeftToRight;
        if (m_notes)
            paintMarkedIcon(p, rect(), ui::Icon::ForwardArrow, kInk, direction);
        else
            ui::IconFont::paint(p, rect(), ui::Icon::ForwardArrow, kInk, direction);
    }

private:
    bool m_notes;
    bool m_followsLayout;
};

// A switch's track painted by hand, noted as the control's outline.
class PaintedTrack : public QWidget, public ui::PaintedMarks {
public:
    explicit PaintedTrack(QColor track)
        : m_track(track) {
        setFixedSize(46, 28);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(2, 4, -2, -4);
        p.setPen(Qt::NoPen);
        p.setBrush(m_track);
        p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        markOutline(p, track, QStringLiteral("track"), m_track);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(track.left() + 2, track.top() + 2, track.height() - 4, track.height() - 4));
    }

private:
    QColor m_track;
};

const QString kLongTitle = QStringLiteral("Servers in Frankfurt, Tokyo, Singapore and Sao Paulo");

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
    // What the problem that names the widget says.
    const char* says;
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
     },
     nullptr},
    {"label_cut_to_7px_high",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         QLabel* l = label("Server list", "shortLabel", nullptr);
         if (broken)
             l->setFixedHeight(7);
         column->addWidget(l);
         return QStringLiteral("shortLabel");
     },
     nullptr},
    {"field_text_in_field_colour",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* field = filled(new QLineEdit("vless://a@127.0.0.1:1#node"), broken ? kField : kInk);
         field->setObjectName("linkField");
         column->addWidget(field);
         return QStringLiteral("linkField");
     },
     nullptr},
    {"field_placeholder_faint",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         column->addWidget(hintedField("nameField", "Name of the node",
                                       broken ? QColor(0xD0, 0xD0, 0xD0) : QColor(0x61, 0x61, 0x61)));
         return QStringLiteral("nameField");
     },
     nullptr},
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
     },
     nullptr},
    {"text_below_the_fold_unreadable",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         const ScrolledRows rows = scrolledRows("longList", column);
         rows.list->addWidget(
             label("Last row", "lastRow", rows.content, broken ? QColor(0xE8, 0xE8, 0xE8) : kInk));
         return QStringLiteral("lastRow");
     },
     nullptr},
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
     },
     nullptr},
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
     },
     nullptr},
    {"drop_down_text_in_its_fill",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* select = filled(new QComboBox, broken ? kField : kInk);
         select->setObjectName("intervalSelect");
         select->addItems({"Every 12 hours", "Never"});
         column->addWidget(select);
         return QStringLiteral("intervalSelect");
     },
     nullptr},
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
     },
     nullptr},
    {"image_label_in_page_colour",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         paintBackground(window, kPage);
         QLabel* image = label({}, "logoImage", nullptr);
         image->setPixmap(glyph(broken ? kPage : QColor(0x15, 0x65, 0xC0)));
         column->addWidget(image);
         return QStringLiteral("logoImage");
     },
     nullptr},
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
     },
     nullptr},
    // A placeholder is read as a text is: 3:1 is not enough.
    {"placeholder_at_three_to_one",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         column->addWidget(hintedField("hostField", "example.com",
                                       broken ? QColor(0x84, 0x85, 0x85) : QColor(0x61, 0x61, 0x61)));
         return QStringLiteral("hostField");
     },
     "needs 4.5:1"},
    // A title cut to a third of the width its label has.
    {"label_cut_with_room_to_spare",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         QLabel* l = label({}, "listTitle", nullptr);
         l->setFixedWidth(220);
         const int cutTo = broken ? 70 : 220;
         l->setText(ui::elidedInOwnDirection(kLongTitle, QFontMetricsF(l->font()), cutTo));
         l->setToolTip(kLongTitle);
         column->addWidget(l);
         return QStringLiteral("listTitle");
     },
     "is cut though"},
    // A title cut short and sized to what shows, beside a row that has room for it all.
    {"label_cut_though_its_row_has_room",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* row = new QHBoxLayout;
         QLabel* l = label({}, "rowTitle", nullptr);
         const QString whole = QStringLiteral("Servers in Tokyo");
         l->setText(broken ? ui::elidedInOwnDirection(whole, QFontMetricsF(l->font()), 60) : whole);
         l->setToolTip(broken ? whole : QString());
         row->addWidget(l);
         row->addStretch(1);
         column->addLayout(row);
         return QStringLiteral("rowTitle");
     },
     "is cut though"},
    // A Latin name cut in a right-to-left row: its ellipsis belongs at its own end, the right.
    {"ellipsis_at_the_wrong_end",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         window->setLayoutDirection(Qt::RightToLeft);
         QLabel* l = label({}, "nodeName", nullptr);
         l->setFixedWidth(200);
         const QFontMetricsF metrics(l->font());
         l->setText(broken ? metrics.elidedText(kLongTitle, Qt::ElideRight, 200)
                           : ui::elidedInOwnDirection(kLongTitle, metrics, 200));
         l->setToolTip(kLongTitle);
         column->addWidget(l);
         return QStringLiteral("nodeName");
     },
     "the ellipsis stands at its left end"},
    // The title bar's logo moved back against the window's edge.
    {"picture_against_the_window_edge",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         paintBackground(window, kPage);
         column->setContentsMargins(broken ? 0 : 12, 12, 12, 12);
         QLabel* image = label({}, "titleLogo", nullptr);
         image->setPixmap(glyph(QColor(0x15, 0x65, 0xC0)));
         image->setFixedSize(24, 24);
         image->setContentsMargins(0, 0, 0, 0);
         column->addWidget(image);
         return QStringLiteral("titleLogo");
     },
     "from the window's edge"},
    // A hand-painted arrow that notes nothing is never judged: the check says so.
    {"painter_that_notes_nothing",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* arrow = new PaintedArrow(!broken, true);
         arrow->setObjectName("paintedArrow");
         column->addWidget(arrow);
         return QStringLiteral("paintedArrow");
     },
     "notes none of what it paints"},
    // A forward arrow right to left points the other way; an icon view forced left to right does not.
    {"arrow_unmirrored_right_to_left",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         window->setLayoutDirection(Qt::RightToLeft);
         auto* arrow = new ui::IconView(ui::Icon::ForwardArrow, 32);
         arrow->setObjectName("rowArrow");
         arrow->setColor(kInk);
         if (broken)
             arrow->setLayoutDirection(Qt::LeftToRight);
         column->addWidget(arrow);
         return QStringLiteral("rowArrow");
     },
     "drawn unmirrored in a right-to-left layout"},
    // The same with a painter that draws its arrow for left to right whatever its layout.
    {"painted_arrow_unmirrored_right_to_left",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         window->setLayoutDirection(Qt::RightToLeft);
         auto* arrow = new PaintedArrow(true, !broken);
         arrow->setObjectName("paintedRowArrow");
         column->addWidget(arrow);
         return QStringLiteral("paintedRowArrow");
     },
     "drawn unmirrored in a right-to-left layout"},
    // An enabled button in the dimmed look of a disabled one (its label still readable), and its
    // disabled look the full one.
    {"enabled_button_in_the_disabled_look",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* button = new QPushButton("Cancel");
         button->setObjectName("stopButton");
         const QString full = "background: #1565C0; color: white;";
         const QString dimmed = "background: #B9CDE9; color: #3A4350;";
         button->setStyleSheet(
             QString("QPushButton { %1 border: none; border-radius: 8px; padding: 8px 16px; }"
                     " QPushButton:disabled { %2 }")
                 .arg(broken ? dimmed : full, broken ? full : dimmed));
         column->addWidget(button, 0, Qt::AlignHCenter);
         return QStringLiteral("stopButton");
     },
     "drawn weaker than disabled"},
    // A check box whose box fades into the row it sits on.
    {"check_box_outline_faint",
     [](QWidget*, QVBoxLayout* column, bool broken) {
         auto* row = new QWidget;
         paintBackground(row, kField);
         auto* inside = new QHBoxLayout(row);
         auto* box = new QCheckBox;
         box->setObjectName("pluginToggle");
         QPalette p = box->palette();
         // Fusion draws the box's edge in the window colour, darker; disabled, the edge fades.
         for (auto group : {QPalette::Active, QPalette::Inactive})
             p.setColor(group, QPalette::Window, broken ? kField : QColor(0x60, 0x60, 0x60));
         p.setColor(QPalette::Disabled, QPalette::Window, kField);
         p.setColor(QPalette::Base, kField);
         box->setPalette(p);
         inside->addWidget(box);
         inside->addStretch(1);
         column->addWidget(row);
         return QStringLiteral("pluginToggle");
     },
     "outline \"check box\""},
    // A switch's track that fades into the page, noted as its outline.
    {"painted_track_faint",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         paintBackground(window, kPage);
         auto* track = new PaintedTrack(broken ? QColor(0xDD, 0xDD, 0xDD) : QColor(0x73, 0x77, 0x7F));
         track->setObjectName("switchTrack");
         column->addWidget(track);
         return QStringLiteral("switchTrack");
     },
     "outline \"track\""},
    // A button of the whole row's width in a program that runs right to left: the style sheet's
    // button sets its icon in the middle and its label at the far end, unless the sheet centres
    // the label itself.
    {"icon_and_label_pulled_apart",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         QGuiApplication::setLayoutDirection(Qt::RightToLeft);
         window->setLayoutDirection(Qt::RightToLeft);
         auto* button = new QPushButton(QString::fromUtf8("\u0625\u063a\u0644\u0627\u0642")); // "Close"
         button->setObjectName("closeButton");
         button->setIcon(ui::IconFont::icon(ui::Icon::Close, Qt::white));
         button->setStyleSheet(QString("QPushButton { background: #C62828; color: white; border: none;"
                                       " border-radius: 8px; padding: 0px 12px; min-height: 40px;%1 }")
                                   .arg(broken ? "" : " text-align: center;"));
         column->addWidget(button);
         return QStringLiteral("closeButton");
     },
     "stand"},
    // A Latin placeholder in a right-to-left form: it stands at the right, where the values do.
    {"latin_placeholder_away_from_the_values",
     [](QWidget* window, QVBoxLayout* column, bool broken) {
         window->setLayoutDirection(Qt::RightToLeft);
         auto* field = hintedField("addressField", "1.2.3.4 or domain.com", QColor(0x61, 0x61, 0x61));
         if (!broken)
             field->setAlignment(Qt::AlignAbsolute | Qt::AlignRight | Qt::AlignVCenter);
         column->addWidget(field);
         return QStringLiteral("addressField");
     },
     "stands at the left while its values stand at the right"},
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
        // A case may turn the whole program right to left; the next one starts as the program did.
        struct Direction {
            Qt::LayoutDirection was = QGuiApplication::layoutDirection();
            ~Direction() { QGuiApplication::setLayoutDirection(was); }
        } direction;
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
            const char* says = kCases[index].says;
            QVERIFY2(
                !says || std::any_of(problems.cbegin(), problems.cend(),
                                     [&](const QString& line) {
                                         return line.contains(culprit) && line.contains(says);
                                     }),
                qPrintable(
                    QString("no problem of %1 says \"%2\"\n%3").arg(culprit, says, problems.join('\n'))));
        } else {
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QVERIFY2(names(readings), qPrintable("not judged: " + culprit + "\n" + readings.join('\n')));
        }
    }
};

QTEST_MAIN(TestLegibilityCheck)
#include "tst_legibility_check.moc"
