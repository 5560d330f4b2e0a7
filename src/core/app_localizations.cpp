/*
 * Looks up interface texts and puts values into their placeholders. A getter passes its key to
 * translate(), which reads the shared merged table, and hands the text to fill(), or to
 * fillInOrder() where one token stands for several values. Each getter fixes the placeholder
 * spelling its text has to use: where the text spells it differently, the placeholder stays
 * visible and the value is dropped without an error. current() and setCurrent() work on one
 * process-wide slot.
 */
#include "core/app_localizations.h"

#include <optional>

namespace tarnix {
namespace {

// A function-local static is built on the first call, so the slot does not depend on the order in
// which globals of other files are initialized.
std::optional<AppLocalizations>& currentSlot() {
    static std::optional<AppLocalizations> slot;
    return slot;
}

QString productName() {
    return QString::fromLatin1(AppLocalizations::kProductName);
}

} // namespace

// A null table is replaced by an empty one, so m_table can be dereferenced everywhere without a
// check.
AppLocalizations::AppLocalizations(LocaleId locale, std::shared_ptr<const MergedTable> table)
    : m_locale(std::move(locale))
    , m_table(table ? std::move(table) : std::make_shared<const MergedTable>()) {}

AppLocalizations AppLocalizations::load(const LocaleId& locale) {
    return AppLocalizations(locale, TranslationTables::tableFor(SupportedLanguages::tableOf(locale)));
}

const AppLocalizations& AppLocalizations::current() {
    auto& slot = currentSlot();
    // Runs only while nothing has been set. The first supported language is the default, so that
    // list must not be empty.
    if (!slot)
        slot.emplace(load(SupportedLanguages::all().front().locale));
    return *slot;
}

// Assigns into the slot, so a reference obtained earlier from current() shows the new texts, while
// strings already fetched keep the old language. Neither function takes a lock; callers must not
// let them overlap across threads.
void AppLocalizations::setCurrent(AppLocalizations localizations) {
    currentSlot() = std::move(localizations);
}

QString AppLocalizations::translate(QStringView key) const {
    const QString text = m_table->value(key);
    // Only a null string counts as missing: an empty but non-null translation is returned as empty
    // text.
    return text.isNull() ? key.toString() : text;
}

// Replaces every occurrence, copying one character wherever no placeholder matches. With
// "{current}/{total}", 3 and 10, "{current}" matches at 0 and i jumps to 9, the slash is copied,
// "{total}" matches at 10, and the result is "3/10".
QString AppLocalizations::fill(const QString& text,
                               std::initializer_list<std::pair<QStringView, QString>> values) {
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const std::pair<QStringView, QString>* best = nullptr;
        // An empty placeholder would match everywhere without advancing i, so it is skipped. Of
        // two equal placeholders the first pair wins, because the size comparison is strict.
        for (const auto& value : values)
            if (!value.first.isEmpty() && QStringView(text).mid(i).startsWith(value.first) &&
                (!best || value.first.size() > best->first.size()))
                best = &value;
        if (best) {
            out += best->second;
            i += best->first.size();
        } else {
            out += text.at(i);
            ++i;
        }
    }
    return out;
}

QString AppLocalizations::fillInOrder(const QString& text, QStringView token, const QStringList& values) {
    // indexOf() finds an empty token at once, so without this check every value would be put in
    // front of the text.
    if (token.isEmpty())
        return text;
    QString out;
    qsizetype from = 0;
    // The position counts in the source text, so inserted values are not searched. Surplus values
    // are ignored.
    for (const QString& value : values) {
        const qsizetype at = text.indexOf(token, from);
        if (at < 0)
            break;
        out += QStringView(text).mid(from, at - from);
        out += value;
        from = at + token.size();
    }
    // Adds the rest of the text; tokens beyond the last value stay in it unchanged.
    out += QStringView(text).mid(from);
    return out;
}

QString AppLocalizations::systemProxySettingsError() const {
    return fill(translate(i18n::keys::systemProxySettingsError), {{u"%appName", productName()}});
}
QString AppLocalizations::exitApp() const {
    return fill(translate(i18n::keys::exitApp), {{u"%appName", productName()}});
}
QString AppLocalizations::showWindow() const {
    return fill(translate(i18n::keys::showWindow), {{u"%appName", productName()}});
}
// The latency goes in as bare digits, so a unit has to come from the translated text.
QString AppLocalizations::autoSelectBestNode(const QString& nodeName, int latencyMs) const {
    return fill(translate(i18n::keys::autoSelectBestNode),
                {{u"%name", nodeName}, {u"%ping", QString::number(latencyMs)}});
}
QString AppLocalizations::confirmSwitchNode(const QString& nodeName) const {
    return fill(translate(i18n::keys::confirmSwitchNode), {{u"%s", nodeName}});
}
QString AppLocalizations::switchedToNode(const QString& nodeName) const {
    return fill(translate(i18n::keys::switchedToNode), {{u"%s", nodeName}});
}
QString AppLocalizations::switchToBestNodeConfirm(const QString& nodeName, int latencyMs) const {
    return fill(translate(i18n::keys::switchToBestNodeConfirm),
                {{u"%s", nodeName}, {u"%d", QString::number(latencyMs)}});
}
QString AppLocalizations::switchFailed(const QString& error) const {
    return fill(translate(i18n::keys::switchFailed), {{u"%s", error}});
}
QString AppLocalizations::errorPortsInUse(const QString& ports) const {
    return fill(translate(i18n::keys::errorPortsInUse), {{u"%s", ports}});
}
QString AppLocalizations::errorCoreMissing(const QString& path) const {
    return fill(translate(i18n::keys::errorCoreMissing), {{u"%s", path}});
}
QString AppLocalizations::errorCoreCannotStart(const QString& path) const {
    return fill(translate(i18n::keys::errorCoreCannotStart), {{u"%s", path}});
}
QString AppLocalizations::updateFailed(const QString& error) const {
    return fill(translate(i18n::keys::updateFailed), {{u"%s", error}});
}
// The spelling belongs to the key, not to the kind of value: this error goes into "{error}", the
// one in updateFailed() into "%s".
QString AppLocalizations::subscriptionOperationFailed(const QString& error) const {
    return fill(translate(i18n::keys::subscriptionOperationFailed), {{u"{error}", error}});
}
QString AppLocalizations::updateFailedError(const QString& error) const {
    return fill(translate(i18n::keys::updateFailedError), {{u"{error}", error}});
}
QString AppLocalizations::newVersion(const QString& version) const {
    return fill(translate(i18n::keys::newVersion), {{u"%s", version}});
}
QString AppLocalizations::versionLabel(const QString& version) const {
    return fill(translate(i18n::keys::versionLabel), {{u"%s", version}});
}
// QString::number() writes plain digits, and the text is the same for every count: 1 and 1200
// appear as "1" and "1200", with no grouping and no plural form.
QString AppLocalizations::invalidNodesDeleted(int count) const {
    return fill(translate(i18n::keys::invalidNodesDeleted), {{u"%count", QString::number(count)}});
}
QString AppLocalizations::testCompletedWithCount(int count) const {
    return fill(translate(i18n::keys::testCompletedWithCount), {{u"%s", QString::number(count)}});
}
QString AppLocalizations::testingServers(int count) const {
    return fill(translate(i18n::keys::testingServers), {{u"%s", QString::number(count)}});
}
QString AppLocalizations::samplingFromIPRanges(int count) const {
    return fill(translate(i18n::keys::samplingFromIPRanges), {{u"%s", QString::number(count)}});
}
QString AppLocalizations::secondsToClose(int seconds) const {
    return fill(translate(i18n::keys::secondsToClose), {{u"%s", QString::number(seconds)}});
}
QString AppLocalizations::subscriptionAddedWithNodes(int count) const {
    return fill(translate(i18n::keys::subscriptionAddedWithNodes), {{u"{count}", QString::number(count)}});
}
QString AppLocalizations::subscriptionServerRefused(int status) const {
    return fill(translate(i18n::keys::subscriptionServerRefused), {{u"%s", QString::number(status)}});
}
QString AppLocalizations::subscriptionLinksNotRead(int count) const {
    return fill(translate(i18n::keys::subscriptionLinksNotRead), {{u"{count}", QString::number(count)}});
}
QString AppLocalizations::subscriptionUpdatedWithNodes(int count) const {
    return fill(translate(i18n::keys::subscriptionUpdatedWithNodes), {{u"{count}", QString::number(count)}});
}
// Nothing is converted here: 90 minutes read as 90, so the caller chooses between minutes, hours
// and days.
QString AppLocalizations::nMinutesAgo(int minutes) const {
    return fill(translate(i18n::keys::nMinutesAgo), {{u"{minutes}", QString::number(minutes)}});
}
QString AppLocalizations::nHoursAgo(int hours) const {
    return fill(translate(i18n::keys::nHoursAgo), {{u"{hours}", QString::number(hours)}});
}
QString AppLocalizations::nDaysAgo(int days) const {
    return fill(translate(i18n::keys::nDaysAgo), {{u"{days}", QString::number(days)}});
}
QString AppLocalizations::everyNHours(int hours) const {
    return fill(translate(i18n::keys::everyNHours), {{u"{hours}", QString::number(hours)}});
}
QString AppLocalizations::everyNDays(int days) const {
    return fill(translate(i18n::keys::everyNDays), {{u"{days}", QString::number(days)}});
}
// Named tokens let a translation mention the total before the current number.
QString AppLocalizations::testingProgress(int current, int total) const {
    return fill(translate(i18n::keys::testingProgress),
                {{u"{current}", QString::number(current)}, {u"{total}", QString::number(total)}});
}
QString AppLocalizations::nodeFailedTryingNext(const QString& failedNode, const QString& nextNode) const {
    return fill(translate(i18n::keys::nodeFailedTryingNext), {{u"%prev", failedNode}, {u"%next", nextNode}});
}
// Both tokens are "%s", and fill() would put the first value into each: "%s/%s" with 2 and 5 would
// become "2/2" instead of "2/5". Since order alone decides here, every translation must mention
// the current number first.
QString AppLocalizations::nodeProgress(int current, int total) const {
    return fillInOrder(translate(i18n::keys::nodeProgress), u"%s",
                       {QString::number(current), QString::number(total)});
}

} // namespace tarnix
