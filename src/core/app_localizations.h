#pragma once

#include "core/supported_languages.h"
#include "core/translation_tables.h"
#include "i18n/translation_keys.h"

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <utility>

namespace tarnix {

// The translated texts of one UI language. Lookups fall back from the language's text to the
// Simplified-Chinese text, then to the key itself. The merged table is shared by every object of
// the same language and never changed.
class AppLocalizations {
public:
    static constexpr const char* kProductName = "Tarnix";

    AppLocalizations(LocaleId locale, std::shared_ptr<const MergedTable> table);

    // A new object over the shared merged table of the locale's language; no I/O after the first
    // load of that language.
    static AppLocalizations load(const LocaleId& locale);

    // The texts of the active locale; the root replaces them when the language changes. Until then
    // they are the English texts.
    static const AppLocalizations& current();
    static void setCurrent(AppLocalizations localizations);

    const LocaleId& localeId() const { return m_locale; }
    const MergedTable& table() const { return *m_table; }
    const std::shared_ptr<const MergedTable>& sharedTable() const { return m_table; }

    QString translate(QStringView key) const;

    // Fills placeholders by plain text matches in one pass over the text: a replacement is never
    // searched again, so a node name holding "%ping" or "%next" stays as it is. Where two
    // placeholders start at the same place the longer one wins.
    static QString fill(const QString& text, std::initializer_list<std::pair<QStringView, QString>> values);
    // Replaces the first occurrence of the token with the first value, the next with the second, ...
    static QString fillInOrder(const QString& text, QStringView token, const QStringList& values);

    // One getter per key without arguments.
#include "i18n/app_localizations_getters.inc"

    // Getters that fill their placeholders.
    QString systemProxySettingsError() const;
    QString exitApp() const;
    QString showWindow() const;
    QString autoSelectBestNode(const QString& nodeName, int latencyMs) const;
    QString confirmSwitchNode(const QString& nodeName) const;
    QString switchedToNode(const QString& nodeName) const;
    QString switchToBestNodeConfirm(const QString& nodeName, int latencyMs) const;
    QString switchFailed(const QString& error) const;
    QString errorPortsInUse(const QString& ports) const;
    QString errorCoreMissing(const QString& path) const;
    QString errorCoreCannotStart(const QString& path) const;
    QString updateFailed(const QString& error) const;
    QString subscriptionOperationFailed(const QString& error) const;
    QString updateFailedError(const QString& error) const;
    QString newVersion(const QString& version) const;
    QString versionLabel(const QString& version) const;
    QString invalidNodesDeleted(int count) const;
    QString testCompletedWithCount(int count) const;
    QString testingServers(int count) const;
    QString samplingFromIPRanges(int count) const;
    QString secondsToClose(int seconds) const;
    QString subscriptionAddedWithNodes(int count) const;
    QString subscriptionLinksNotRead(int count) const;
    QString subscriptionServerRefused(int status) const;
    QString subscriptionUpdatedWithNodes(int count) const;
    QString nMinutesAgo(int minutes) const;
    QString nHoursAgo(int hours) const;
    QString nDaysAgo(int days) const;
    QString everyNHours(int hours) const;
    QString everyNDays(int days) const;
    QString testingProgress(int current, int total) const;
    // Texts whose callers fill them: every "%prev", then every "%next"; the first "%s", then the next.
    QString nodeFailedTryingNext(const QString& failedNode, const QString& nextNode) const;
    QString nodeProgress(int current, int total) const;

private:
    LocaleId m_locale;
    std::shared_ptr<const MergedTable> m_table;
};

// Creates the texts of a locale for the interface.
class AppLocalizationsDelegate {
public:
    bool isSupported(const LocaleId& locale) const { return SupportedLanguages::isSupported(locale); }
    AppLocalizations load(const LocaleId& locale) const { return AppLocalizations::load(locale); }
    bool shouldReload(const AppLocalizationsDelegate&) const { return false; }
};

} // namespace tarnix
