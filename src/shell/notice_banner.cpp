#include "shell/notice_banner.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarnix {

NoticeBanner::NoticeBanner(QWidget* parent)
    : QWidget(parent)
    , m_text(new QLabel(this)) {
    setObjectName(QStringLiteral("noticeBanner"));
    m_text->setTextFormat(Qt::PlainText);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_text);
}

void NoticeBanner::setItems(const QList<AdItem>& items) {
    m_items = items;
    m_text->setText(items.isEmpty() ? QString() : items.first().content.text.value_or(QString()));
}

} // namespace tarnix
