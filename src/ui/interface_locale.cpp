/*
 * Switches the whole interface to one locale: the program's texts, the default QLocale, the layout
 * direction and Qt's own standard texts. apply() can be called again, and each call replaces the
 * translator of the call before.
 */
#include "ui/interface_locale.h"

#include "core/app_localizations.h"
#include "core/app_logger.h"
#include "platform/paths.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tarnix {

InterfaceLocale::InterfaceLocale() = default;

InterfaceLocale::~InterfaceLocale() {
    if (m_qtTranslator)
        QCoreApplication::removeTranslator(m_qtTranslator.get());
}

bool InterfaceLocale::isRightToLeft(const LocaleId& locale) {
    return locale.language == u"ar" || locale.language == u"fa";
}

QLocale InterfaceLocale::toQLocale(const LocaleId& locale) {
    // Language "pt" with country "BR" becomes "pt_BR"; without a country it stays "pt", with no
    // trailing underscore.
    return QLocale(locale.country.isEmpty() ? locale.language : locale.language + u'_' + locale.country);
}

QStringList InterfaceLocale::qtTranslationDirs() {
    // The order matters: apply() stops at the first folder that has a matching file, so
    // translations beside the program win over those of the Qt installation.
    return {platform::executableDir() + QStringLiteral("/translations"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

void InterfaceLocale::apply(const LocaleId& locale) {
    // The program's texts come first because the direction and translator changes below send
    // events to widgets, whose handlers may already read them.
    AppLocalizations::setCurrent(AppLocalizations::load(locale));
    const QLocale qlocale = toQLocale(locale);
    QLocale::setDefault(qlocale);
    QApplication::setLayoutDirection(isRightToLeft(locale) ? Qt::RightToLeft : Qt::LeftToRight);

    // The old translator goes even when the new language is English, or Qt's texts would stay in
    // the previous language.
    if (m_qtTranslator) {
        QCoreApplication::removeTranslator(m_qtTranslator.get());
        m_qtTranslator.reset();
    }
    m_qtFile.clear();
    // English is Qt's own language: nothing to load.
    if (locale.language != u"en") {
        // Qt's texts in the variant of the program's own ("pt" reads the texts of Portugal, not the
        // Brazilian ones QLocale would pick for it).
        const QLocale texts = toQLocale(SupportedLanguages::entryFor(locale).locale);
        auto translator = std::make_unique<QTranslator>();
        for (const QString& dir : qtTranslationDirs()) {
            if (translator->load(texts, QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
                m_qtFile = translator->filePath();
                QCoreApplication::installTranslator(translator.get());
                m_qtTranslator = std::move(translator);
                break;
            }
        }
    }
    m_applied = locale;
    AppLogger::instance().debug(QStringLiteral("Qt 标准文本: ") +
                                    (m_qtFile.isEmpty() ? QStringLiteral("English") : m_qtFile),
                                QStringLiteral("LocaleProvider"));
}

} // namespace tarnix
