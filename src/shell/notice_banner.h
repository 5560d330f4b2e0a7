#pragma once
// The home page's banner of the ads of position "home". A page hands it its list; a new list
// restarts it.
#include "sources/ad_item.h"

#include <QList>
#include <QWidget>

class QLabel;

namespace tarnix {

class NoticeBanner : public QWidget {
    Q_OBJECT
public:
    explicit NoticeBanner(QWidget* parent = nullptr);
    void setItems(const QList<AdItem>& items);
    const QList<AdItem>& items() const { return m_items; }

private:
    QList<AdItem> m_items;
    QLabel* m_text;
};

} // namespace tarnix
