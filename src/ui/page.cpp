/*
 * Gives a screen its ways to leave and its top bar. The back button calls finish(), which asks the
 * enclosing PageStack to pop the page; the stack then calls reportFinished(), which emits
 * finished(). The destructor takes the same route with an empty result, and the m_reported flag
 * lets just the first report through.
 */
#include "ui/page.h"

#include "ui/icon_font.h"
#include "ui/page_stack.h"
#include "ui/painted_marks.h"
#include "ui/shared_widgets.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace tarnix {
namespace {

// The back arrow of the icon font in the theme's text colour, read when drawn, so that it follows a
// change of theme; a faint disc under the pointer or while pressed.
class BackButton final : public QAbstractButton, public ui::PaintedMarks {
public:
    explicit BackButton(QWidget* parent)
        : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        // Hover makes Qt repaint when the pointer enters or leaves; without it the disc, drawn
        // from underMouse(), could stay stale.
        setAttribute(Qt::WA_Hover);
    }
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const Theme& theme = themeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        clearMarks();
        // At 48 by 48 the disc spans 4 to 44 and the 24 wide glyph 12 to 36, both centred on 24.
        const QRectF disc = QRectF(rect()).adjusted(4, 4, -4, -4);
        if (isDown() || underMouse() || hasFocus()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(theme.onSurface, isDown() ? 0.12 : 0.08));
            painter.drawEllipse(disc);
        }
        const QRectF glyph(QRectF(rect()).center() - QPointF(12, 12), QSizeF(24, 24));
        paintMarkedIcon(painter, glyph, ui::Icon::Back, theme.onSurface, layoutDirection());
    }
};

} // namespace

Page::Page(QWidget* parent)
    : QWidget(parent) {}

Page::~Page() {
    // Whoever waits for this page is never left waiting.
    reportFinished({});
}

// Walks up the parents because a page sits in the stack's inner container, not directly in the
// stack.
PageStack* Page::stack() const {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* s = qobject_cast<PageStack*>(w))
            return s;
    return nullptr;
}

void Page::finish(const QVariant& result) {
    if (PageStack* s = stack(); s && s->top() == this)
        s->pop(result);
}

QAbstractButton* Page::makeBackButton() {
    auto* button = new BackButton(this);
    button->setObjectName(QStringLiteral("backButton"));
    // The lambda drops the bool of clicked(), which would otherwise convert to a QVariant and
    // become the page's result.
    connect(button, &QAbstractButton::clicked, this, [this] { finish(); });
    return button;
}

AppBar Page::makeAppBar(AppBarArgs args) {
    AppBar made;
    made.bar = new QWidget(this);
    made.bar->setObjectName(args.name);
    setRole(made.bar, roles::kAppBar);
    made.row = new QHBoxLayout(made.bar);
    made.row->setContentsMargins(4, 4, args.endMargin, 4);
    made.row->addWidget(makeBackButton());
    made.title = args.ownTitle;
    if (!made.title) {
        made.title = new QLabel(made.bar);
        made.title->setTextFormat(Qt::PlainText);
        made.title->setText(args.title);
        setRole(made.title, roles::kAppBarTitle);
    }
    made.row->addWidget(made.title, 1);
    return made;
}

void Page::reportFinished(const QVariant& result) {
    if (m_reported)
        return;
    // Set before the signal, so a slot that comes back here or asks hasFinished() already finds
    // the page finished.
    m_reported = true;
    Q_EMIT finished(result);
}

} // namespace tarnix
