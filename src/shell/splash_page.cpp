#include "shell/splash_page.h"

#include "core/app_localizations.h"
#include "core/app_version.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarnix {

SplashPage::SplashPage(Providers& providers, QWidget* parent)
    : Page(parent)
    , m_providers(providers)
    , m_status(new QLabel(this)) {
    setObjectName(QStringLiteral("splashPage"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QString::fromLatin1(AppLocalizations::kProductName), this);
    name->setObjectName(QStringLiteral("appName"));
    name->setAlignment(Qt::AlignCenter);
    QFont big = name->font();
    big.setPixelSize(28);
    big.setBold(true);
    name->setFont(big);
    auto* version = new QLabel(QStringLiteral("v") + appVersion(), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setAlignment(Qt::AlignCenter);
    version->setForegroundRole(QPalette::PlaceholderText);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addSpacing(24);
    layout->addWidget(m_status);
    layout->addStretch();
    retranslate();
}

void SplashPage::retranslate() {
    m_status->setText(AppLocalizations::current().initializing());
}

} // namespace tarnix
