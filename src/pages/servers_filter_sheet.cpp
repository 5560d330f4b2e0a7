/*
 * Builds the contents of a bottom sheet in which the user picks the node types to list. The
 * constructor makes one checkable, self-painted row per type the state reports as present, so the
 * set of rows is fixed for the life of the sheet. Clicks on a row or on the select button go to
 * the shared ServersPageState, and its changed signal runs refresh, which sets the check marks and
 * the button's text from the state. The choice therefore lives in the state and not in the
 * widgets. Apply merely closes the sheet with true; whoever awaits that result has to apply the
 * filter.
 */
#include "pages/servers_filter_sheet.h"

#include "core/app_localizations.h"
#include "ui/icon_font.h"
#include "ui/painted_marks.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnix {

namespace {

QString translated(const char16_t* key) {
    return AppLocalizations::current().translate(QStringView(key));
}

// One type row of the filter sheet.
class FilterTypeRow : public QAbstractButton, public ui::PaintedMarks {
public:
    // The row takes finished texts and colours and knows nothing of node types; the sheet connects
    // its clicks and sets its checked state.
    FilterTypeRow(ui::Icon icon, QColor color, QString title, QString subtitle, QWidget* parent)
        : QAbstractButton(parent)
        , m_icon(icon)
        , m_color(color)
        , m_title(std::move(title))
        , m_subtitle(std::move(subtitle)) {
        // A checkable button flips itself before it emits clicked, so the row's own toggle is
        // provisional until refresh sets it from the state.
        setCheckable(true);
        setMinimumHeight(68);
        setAccessibleName(m_title);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return {360, 68}; }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Theme& theme = themeOf(this);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The inset of 1 keeps the outline inside the widget: half of the 1.5 wide pen, 0.75,
        // falls outside the rectangle it draws.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        // Positions are worked out left to right and mirrored once here. In a 360 wide row the box
        // runs from 1 to 359, so the circle at 13 to 53 moves to 307 to 347, again 12 from the
        // outer edge.
        const auto place = [&](QRectF r) {
            if (rtl)
                r.moveLeft(box.left() + box.right() - r.right());
            return r;
        };
        // The type's hue and the grey, deepened (lightened in the dark) where they would not read on
        // the sheet's panel and the row's tint.
        const QColor fill =
            isChecked() ? blend(withAlpha(m_color, 0.1), panelColor(theme)) : panelColor(theme);
        p.setPen(isChecked() ? QPen(m_color, 1.5) : QPen(withAlpha(kIdleGrey, 0.3), 1));
        p.setBrush(isChecked() ? withAlpha(m_color, 0.1) : Qt::transparent);
        p.drawRoundedRect(box, 12, 12);
        const QRectF circle = place(QRectF(box.left() + 12, box.center().y() - 20, 40, 40));
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(m_color, 0.15));
        p.drawEllipse(circle);
        // The icon's contrast is measured against the tint blended over the row's fill, the colour
        // that ends up behind it, because a translucent colour has no contrast of its own.
        paintMarkedIcon(p, circle.adjusted(9, 9, -9, -9), m_icon,
                        legibleOn(m_color, blend(withAlpha(m_color, 0.15), fill), 3.0), layoutDirection());
        const QRectF check = place(QRectF(box.right() - 12 - 24, box.center().y() - 12, 24, 24));
        if (isChecked()) {
            // Deep enough that the thin white check stands out well from it.
            p.setBrush(legibleOn(m_color, Qt::white, 4.5));
            p.drawEllipse(check);
            paintMarkedIcon(p, check.adjusted(4, 4, -4, -4), ui::Icon::Check, Qt::white);
        } else {
            // The empty ring of a choice not taken: a control's outline, 3:1 on the row.
            const QColor ring = legibleOn(kIdleGrey, fill, 3.0);
            p.setPen(QPen(ring, 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(check.adjusted(1, 1, -1, -1));
            markOutline(p, check, QStringLiteral("choice"), ring);
        }
        const double textLeft = box.left() + 12 + 40 + 12;
        // At 360 wide the texts run from 65 to 315, which leaves 8 before the check. At the
        // minimum height of 68 the box is 66 high, and the 46 left after the 20 of padding hold
        // exactly the title's 24 and the subtitle's 22.
        const QRectF texts =
            place(QRectF(textLeft, box.top() + 10,
                         check.width() > 0 ? box.right() - 12 - 24 - 8 - textLeft : 0, box.height() - 20));
        QFont f = font();
        f.setPixelSize(16);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(isChecked() ? legibleOn(m_color, fill) : theme.onSurface);
        const int align = int(Qt::AlignLeft); // swapped by the painter right to left
        drawElidedMarkedText(p, QRectF(texts.left(), texts.top(), texts.width(), 24),
                             align | Qt::AlignVCenter, m_title);
        f.setPixelSize(13);
        f.setWeight(QFont::Normal);
        p.setFont(f);
        p.setPen(legibleOn(kIdleGrey, fill));
        drawElidedMarkedText(p, QRectF(texts.left(), texts.top() + 24, texts.width(), 22),
                             align | Qt::AlignVCenter, m_subtitle);
    }

private:
    ui::Icon m_icon;
    QColor m_color;
    QString m_title;
    QString m_subtitle;
};

} // namespace

// The add-server sheet uses the same handle. Its colour is written into the style sheet here,
// once, when the handle is made.
QWidget* serversSheetHandle(QWidget* parent) {
    auto* handle = new QFrame(parent);
    handle->setFixedSize(40, 4);
    handle->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 2px;").arg(cssColor(withAlpha(kIdleGrey, 0.4))));
    return handle;
}

namespace {

struct TypeLook {
    const char16_t* title;
    const char16_t* subtitle;
    QColor color;
    ui::Icon icon;
};

// A type that matches none of the three tests gets the subscription look, the same fallback as
// NodeLists::ofType.
TypeLook lookOf(const QString& type) {
    if (type == NodeType::cf)
        return {u"cloudflareNodes", u"cloudflareNodesDesc", kAccentBlue, ui::Icon::SourceCloudflare};
    if (type == NodeType::custom)
        return {u"customNodes", u"customNodesDesc", kSuccessGreen, ui::Icon::SourceCustom};
    if (type == NodeType::publicNodes)
        return {u"publicNodes", u"publicNodesDesc", kWarningOrange, ui::Icon::SourceBuiltIn};
    return {u"subscriptionNodes", u"subscriptionNodesDesc", kSubscriptionPurple,
            ui::Icon::SourceSubscription};
}

} // namespace

ServersFilterSheet::ServersFilterSheet(ServersPageState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(&state) {
    setObjectName(QStringLiteral("serverFilterSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 10, 20, 20);
    column->setSpacing(12);
    column->addWidget(serversSheetHandle(this), 0, Qt::AlignHCenter);
    auto* head = new QHBoxLayout;
    QLabel* title = makeTextLabel(translated(u"filterNodeType"), 18, 700, themeOf(parent).onSurface, this);
    title->setObjectName(QStringLiteral("filterSheetTitle"));
    head->addWidget(title, 1);
    auto* select = new QPushButton(this);
    select->setObjectName(QStringLiteral("filterSelectAllButton"));
    select->setFlat(true);
    select->setCursor(Qt::PointingHandCursor);
    // The state is held through a QPointer and tested in the slots, so a click after the state has
    // gone does nothing.
    connect(select, &QPushButton::clicked, this, [this] {
        if (m_state)
            m_state->toggleSelectAll();
    });
    head->addWidget(select);
    m_select = select;
    column->addLayout(head);
    for (const QString& type : state.presentTypes()) {
        const TypeLook look = lookOf(type);
        auto* row =
            new FilterTypeRow(look.icon, look.color, translated(look.title), translated(look.subtitle), this);
        row->setObjectName(QStringLiteral("filterRow_") + type);
        // The type is captured by value because the loop variable refers into a list that ends
        // with the loop.
        connect(row, &QAbstractButton::clicked, this, [this, type] {
            if (m_state)
                m_state->toggleType(type);
        });
        m_rows.insert(type, row);
        column->addWidget(row);
    }
    auto* apply = new QPushButton(translated(u"applyFilter"), this);
    apply->setObjectName(QStringLiteral("applyFilterButton"));
    filledButtonStyle(parent ? parent : this).apply(apply);
    apply->setMinimumHeight(48);
    connect(apply, &QPushButton::clicked, this, [apply] { UIUtils::closeDialog(apply, QVariant(true)); });
    column->addSpacing(4);
    column->addWidget(apply);
    m_apply = apply;
    // Connected after the rows and buttons exist, since refresh writes to them. The call that
    // follows gives the select button its first text and the rows their first checks.
    connect(&state, &ServersPageState::changed, this, &ServersFilterSheet::refresh);
    refresh();
}

// Answers null for a type that has no row in this sheet.
QAbstractButton* ServersFilterSheet::rowFor(const QString& type) const {
    return m_rows.value(type);
}

void ServersFilterSheet::refresh() {
    if (!m_state)
        return;
    const QStringList selected = m_state->selectedTypes();
    for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
        // setChecked emits toggled but not clicked, so setting a row from the state does not call
        // toggleType again.
        it.value()->setChecked(selected.contains(it.key()));
        it.value()->update();
    }
    // Counts are compared, not contents: with three rows, three selected types offer to deselect
    // and two offer to select the rest. This relies on the selection holding no absent type and no
    // duplicate.
    m_select->setText(selected.size() == m_rows.size() ? translated(u"deselectAll")
                                                       : translated(u"selectAll"));
}

} // namespace tarnix
