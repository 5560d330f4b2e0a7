#pragma once
// One ad among the rows of the servers list.
#include "sources/ad_item.h"

#include <QWidget>

namespace tarnix {

class AdListCard : public QWidget {
    Q_OBJECT
public:
    explicit AdListCard(AdItem ad, QWidget* parent = nullptr);
    const AdItem& ad() const { return m_ad; }

private:
    AdItem m_ad;
};

} // namespace tarnix
