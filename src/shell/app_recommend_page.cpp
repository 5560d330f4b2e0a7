#include "shell/app_recommend_page.h"

#include <QAbstractButton>
#include <QVBoxLayout>

namespace tarnix {

AppRecommendPage::AppRecommendPage(Providers& providers, QWidget* parent)
    : Page(parent)
    , m_providers(providers) {
    setObjectName(QStringLiteral("appRecommendPage"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeBackButton(), 0, Qt::AlignLeft);
    layout->addStretch();
}

} // namespace tarnix
