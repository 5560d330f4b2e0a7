#include "ui/page.h"

#include "ui/page_stack.h"
#include "ui/theme.h"

#include <QPushButton>
#include <QStyle>

namespace tarnix {

Page::Page(QWidget* parent)
    : QWidget(parent) {}

Page::~Page() {
    // Whoever waits for this page is never left waiting.
    reportFinished({});
}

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
    auto* button = new QPushButton(this);
    button->setObjectName(QStringLiteral("backButton"));
    button->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    button->setFlat(true);
    setRole(button, roles::kTextButton);
    connect(button, &QPushButton::clicked, this, [this] { finish(); });
    return button;
}

void Page::reportFinished(const QVariant& result) {
    if (m_reported)
        return;
    m_reported = true;
    Q_EMIT finished(result);
}

} // namespace tarnix
