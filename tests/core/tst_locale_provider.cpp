// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "core/locale_provider.h"
#include "core/preferences_store.h"
#include "platform/device_info.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tarnix;
using tarnix::testkit::await;

// Checks how the interface language is chosen, stored and announced. The provider cases build a
// Fixture with its own store file and a fixed device locale, put a LocaleProvider over both and
// call load() before looking at the result. What was persisted is often read through a second
// store over the same file, which stands for the next start. The last two cases need no provider:
// they check the plain matching function and the country table directly. The provider is given raw
// pointers, so the store and device are declared before it and outlive it.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A private store file per case, optionally filled before the provider reads it.
struct Fixture {
    // Declared before the store, so it is created first and destroyed last; its destructor removes
    // the directory with the preferences file. Stores from reopened() therefore need the fixture
    // to be alive.
    QTemporaryDir dir;
    std::unique_ptr<PreferencesStore> store;
    platform::FixedDeviceInfo device;

    explicit Fixture(const QString& deviceLocale)
        : device(deviceLocale, QString("UTC")) {
        store = std::make_unique<PreferencesStore>(dir.filePath("preferences.json"));
    }
    // A second store over the same file: what the next start would read.
    std::unique_ptr<PreferencesStore> reopened() const {
        return std::make_unique<PreferencesStore>(dir.filePath("preferences.json"));
    }
};

} // namespace

class TestLocaleProvider : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstRunDerivesFromTheDevice_data();
    void firstRunDerivesFromTheDevice();
    void storedValues_data();
    void storedValues();
    void derivedLanguageIsKeptWhenTheDeviceChanges();
    void settersStoreAndNotifyOnce();
    void unsupportedLanguageIsRefused();
    void resolveLocaleTable_data();
    void resolveLocaleTable();
    void countryTableHasEveryRow();
};

// The country can outweigh the language: fr_CA gives en_US and de_CH gives fr_FR, although the
// device's own language is supported in both cases. Where no country entry applies, language with
// country is matched, then the language alone, and en_US is the last resort.
void TestLocaleProvider::firstRunDerivesFromTheDevice_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fr-CA") << "fr_CA"
                           << "en_US";
    QTest::newRow("fr-FR") << "fr_FR"
                           << "fr_FR";
    QTest::newRow("de-CH") << "de_CH"
                           << "fr_FR";
    QTest::newRow("de-AT") << "de_AT"
                           << "de_DE";
    // The encoding suffix must not become part of the country, or AT would not be recognised.
    QTest::newRow("de-AT from LANG") << "de_AT.UTF-8"
                                     << "de_DE";
    QTest::newRow("hi-IN") << "hi_IN"
                           << "en_US";
    QTest::newRow("ms-MY") << "ms_MY"
                           << "en_US";
    // The country table has no row leading to zh_TW, so Hong Kong and Macau are sent to the
    // traditional script by another rule; plain language matching would give zh_CN, as it does for
    // zh_SG.
    QTest::newRow("zh-HK") << "zh_HK"
                           << "zh_TW";
    QTest::newRow("zh-MO") << "zh_MO"
                           << "zh_TW";
    QTest::newRow("zh-TW") << "zh_TW"
                           << "zh_TW";
    // A device locale may use hyphens and carry a script part; both are understood here, while a
    // stored "zh_Hant_TW" is treated as unsupported.
    QTest::newRow("zh-Hant-TW") << "zh-Hant-TW"
                                << "zh_TW";
    QTest::newRow("zh-SG") << "zh_SG"
                           << "zh_CN";
    QTest::newRow("zh-CN") << "zh_CN"
                           << "zh_CN";
    QTest::newRow("zh alone") << "zh"
                              << "zh_CN";
    QTest::newRow("ja-JP") << "ja_JP"
                           << "ja_JP";
    QTest::newRow("sv-SE") << "sv_SE"
                           << "en_US";
    QTest::newRow("in-ID, the deprecated code") << "in_ID"
                                                << "id_ID";
    QTest::newRow("pt-BR by the table") << "pt_BR"
                                        << "pt_PT";
    QTest::newRow("es-MX by the table") << "es_MX"
                                        << "es_ES";
    QTest::newRow("fa-AF by the table") << "fa_AF"
                                        << "fa_IR";
    QTest::newRow("en-GB by the table") << "en_GB"
                                        << "en_US";
    QTest::newRow("ar-EG by the table") << "ar_EG"
                                        << "ar_SA";
    QTest::newRow("ru-RU, language and country") << "ru_RU"
                                                 << "ru_RU";
    QTest::newRow("es-AD, language only") << "es_AD"
                                          << "es_ES";
    // The country is matched regardless of case: "de_at" gives the same de_DE as "de_AT".
    QTest::newRow("lower-case country") << "de_at"
                                        << "de_DE";
    QTest::newRow("C locale") << "C"
                              << "en_US";
    QTest::newRow("no device locale") << ""
                                      << "en_US";
}

void TestLocaleProvider::firstRunDerivesFromTheDevice() {
    QFETCH(QString, device);
    QFETCH(QString, expected);
    Fixture f(device);
    LocaleProvider provider(f.store.get(), &f.device);
    // Attached before load(), because load() itself must announce the language exactly once.
    QSignalSpy changed(&provider, &LocaleProvider::changed);
    provider.load();
    QCOMPARE(changed.count(), 1);
    QVERIFY(provider.locale().has_value());
    QCOMPARE(provider.locale()->text(), expected);
    QCOMPARE(provider.activeLocale().text(), expected);
    // Stored for the next start, and still not the user's own choice.
    auto next = f.reopened();
    QCOMPARE(next->getString("selected_locale"), std::optional<QString>(expected));
    // The missing flag is what tells a derived language from one the user picked, so load() must
    // store the language without it.
    QVERIFY(!next->contains("is_user_locale_set"));
}

// The user flag decides what happens to an unusable stored language. Without the flag the language
// is derived from the device again and overwritten: "sv_SE" becomes de_DE. With the flag the
// result is en_US and the store stays untouched: "xx" remains "xx".
void TestLocaleProvider::storedValues_data() {
    QTest::addColumn<std::optional<QString>>("selected");
    QTest::addColumn<bool>("userSet");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("texts");           // whose texts are shown
    QTest::addColumn<QString>("storedAfterward"); // "selected_locale" after the load
    using S = std::optional<QString>;
    // A bare language is kept as it is, in the provider and in the store; only the texts come from
    // the full entry pt_PT.
    QTest::newRow("pt without a country") << S("pt") << false << "pt"
                                          << "pt_PT"
                                          << "pt";
    QTest::newRow("zh_TW") << S("zh_TW") << true << "zh_TW"
                           << "zh_TW"
                           << "zh_TW";
    // The code is modernised in memory only: the provider reports id_ID while the file keeps
    // "in_ID".
    QTest::newRow("deprecated code read in its current form") << S("in_ID") << true << "id_ID"
                                                              << "id_ID"
                                                              << "in_ID";
    // The flag alone rules out deriving from the device, so the result is en_US and not de_DE. The
    // empty last column means that no language was written.
    QTest::newRow("flag without a language") << S() << true << "en_US"
                                             << "en_US"
                                             << "";
    QTest::newRow("unsupported language is derived again") << S("sv_SE") << false << "de_DE"
                                                           << "de_DE"
                                                           << "de_DE";
    QTest::newRow("unsupported language with the flag") << S("xx") << true << "en_US"
                                                        << "en_US"
                                                        << "xx";
    QTest::newRow("three parts are one unsupported code") << S("zh_Hant_TW") << false << "de_DE"
                                                          << "de_DE"
                                                          << "de_DE";
    QTest::newRow("empty text is absent") << S("") << false << "de_DE"
                                          << "de_DE"
                                          << "de_DE";
}

void TestLocaleProvider::storedValues() {
    QFETCH(std::optional<QString>, selected);
    QFETCH(bool, userSet);
    QFETCH(QString, expected);
    QFETCH(QString, texts);
    QFETCH(QString, storedAfterward);
    // de_DE differs from the en_US default, so a row shows whether the device was consulted or the
    // default was used.
    Fixture f("de_AT"); // a device that would give de_DE
    // Without a value the key is left out altogether, which is a different case from the row that
    // stores empty text.
    if (selected)
        QVERIFY(f.store->setString("selected_locale", *selected));
    if (userSet)
        QVERIFY(f.store->setBool("is_user_locale_set", true));
    LocaleProvider provider(f.store.get(), &f.device);
    provider.load();
    QCOMPARE(provider.locale()->text(), expected);
    QCOMPARE(provider.activeLocale().text(), expected);
    QCOMPARE(SupportedLanguages::tableOf(provider.activeLocale()).code(), texts);
    // One sample text is compared, to prove that the texts really loaded belong to the language
    // named in the table.
    QCOMPARE(AppLocalizations::load(provider.activeLocale()).initializing(),
             AppLocalizations::load(LocaleId::fromString(texts)).initializing());
    // An absent key reads as empty text here, matching the empty column of the flag-only row.
    QCOMPARE(f.store->getString("selected_locale").value_or(QString()), storedAfterward);
    // load() must leave the flag as it found it, whichever branch it took.
    QCOMPARE(f.store->getBool("is_user_locale_set").value_or(false), userSet);
}

// A derived language is settled by the first start. The second start sees a Japanese device, which
// would give ja_JP, but the stored fr_FR wins even though no user flag was set.
void TestLocaleProvider::derivedLanguageIsKeptWhenTheDeviceChanges() {
    Fixture f("fr_FR");
    {
        LocaleProvider first(f.store.get(), &f.device);
        first.load();
        QCOMPARE(first.locale()->text(), "fr_FR");
    }
    // The first provider is gone by now, so the second one can learn about fr_FR only from the
    // file.
    auto store = f.reopened();
    platform::FixedDeviceInfo japanese("ja_JP", "Asia/Tokyo");
    LocaleProvider second(store.get(), &japanese);
    second.load();
    QCOMPARE(second.locale()->text(), "fr_FR");
}

void TestLocaleProvider::settersStoreAndNotifyOnce() {
    Fixture f("de_AT");
    LocaleProvider provider(f.store.get(), &f.device);
    provider.load();
    // Created after load(), so the notification from loading is not counted and the setters start
    // from zero.
    QSignalSpy changed(&provider, &LocaleProvider::changed);
    // The notification comes after the store has the value: a listener reads the new state.
    QString storedAtNotify;
    connect(&provider, &LocaleProvider::changed, this,
            [&] { storedAtNotify = f.store->getString("selected_locale").value_or("(none)"); });

    QVERIFY(await(provider.setLocale(LocaleId("zh", "TW"))));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(storedAtNotify, "zh_TW");
    QCOMPARE(provider.locale()->text(), "zh_TW");
    auto next = f.reopened();
    QCOMPARE(next->getString("selected_locale"), std::optional<QString>("zh_TW"));
    // setLocale writes the flag together with the language, which marks it as the user's choice at
    // the next start.
    QCOMPARE(next->getBool("is_user_locale_set"), std::optional<bool>(true));

    // Clearing removes both keys, not just the language. A flag left behind would make the next
    // start give en_US instead of asking the device.
    QVERIFY(await(provider.clearLocale()));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(storedAtNotify, "(none)");
    // locale() is empty after clearing, while activeLocale() still yields a usable language from
    // the device. Code that needs a language to display should read the latter.
    QVERIFY(!provider.locale().has_value());
    // The device decides again, now and at the next start.
    QCOMPARE(provider.activeLocale().text(), "de_DE");
    // Replaces the earlier reopened store, which had read the file before the keys were removed.
    next = f.reopened();
    QVERIFY(!next->contains("selected_locale"));
    QVERIFY(!next->contains("is_user_locale_set"));
    LocaleProvider restarted(next.get(), &f.device);
    restarted.load();
    QCOMPARE(restarted.locale()->text(), "de_DE");
    // The restart behaves like a first run: de_AT is derived to de_DE and written again.
    QCOMPARE(next->getString("selected_locale"), std::optional<QString>("de_DE"));
}

// A refused language must leave no trace: the call returns false, nobody is notified, and both the
// current language and the stored keys stay as load() left them.
void TestLocaleProvider::unsupportedLanguageIsRefused() {
    Fixture f("fr_FR");
    LocaleProvider provider(f.store.get(), &f.device);
    provider.load();
    QSignalSpy changed(&provider, &LocaleProvider::changed);
    QCOMPARE(await(provider.setLocale(LocaleId("sv", "SE"))), false);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(provider.locale()->text(), "fr_FR");
    QCOMPARE(f.store->getString("selected_locale"), std::optional<QString>("fr_FR"));
    QVERIFY(!f.store->contains("is_user_locale_set"));
}

// This matching knows nothing of the country table, so fr_CA gives fr_FR here although a first run
// on the same device gives en_US. A choice is returned unchanged even without a country, as "pt"
// shows.
void TestLocaleProvider::resolveLocaleTable_data() {
    QTest::addColumn<QString>("chosen"); // empty: none
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("expected");
    QTest::newRow("chosen wins, unchanged") << "pt"
                                            << "de_DE"
                                            << "pt";
    QTest::newRow("no device locale") << ""
                                      << ""
                                      << "en_US";
    QTest::newRow("language and country") << ""
                                          << "zh_TW"
                                          << "zh_TW";
    // Both zh_CN and zh_TW share the language, so the order of supportedLocales() decides: the
    // earlier entry is taken.
    QTest::newRow("language only, first entry of it") << ""
                                                      << "zh_SG"
                                                      << "zh_CN";
    QTest::newRow("language only") << ""
                                   << "fr_CA"
                                   << "fr_FR";
    QTest::newRow("no match") << ""
                              << "sv_SE"
                              << "en_US";
    QTest::newRow("deprecated code") << ""
                                     << "in_ID"
                                     << "id_ID";
}

void TestLocaleProvider::resolveLocaleTable() {
    QFETCH(QString, chosen);
    QFETCH(QString, device);
    QFETCH(QString, expected);
    std::optional<LocaleId> choice;
    // An empty column must become "no choice"; an identifier built from empty text would count as
    // chosen and win over the device.
    if (!chosen.isEmpty())
        choice = LocaleId::fromString(chosen);
    QCOMPARE(resolveLocale(choice, LocaleId::fromString(device), supportedLocales()).text(), expected);
}

void TestLocaleProvider::countryTableHasEveryRow() {
    const auto& table = LocaleProvider::countryTable();
    // The counts below add up to this total: 107 for the seven larger groups plus 5 single rows.
    // So no row leads to any other language, such as ja_JP, zh_CN or id_ID, and adding a row means
    // changing both the total and its group.
    QCOMPARE(table.size(), 112);
    QHash<QString, int> perLocale;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        // A row pointing to a language that is not supported fails with its key in the message.
        QVERIFY2(SupportedLanguages::isSupported(it.value()), qPrintable(it.key()));
        ++perLocale[it.value().text()];
    }
    QCOMPARE(perLocale.value("en_US"), 24);
    QCOMPARE(perLocale.value("es_ES"), 20);
    QCOMPARE(perLocale.value("fr_FR"), 22);
    QCOMPARE(perLocale.value("ar_SA"), 21);
    QCOMPARE(perLocale.value("ru_RU"), 11);
    QCOMPARE(perLocale.value("pt_PT"), 7);
    QCOMPARE(perLocale.value("de_DE"), 2);
    // value() gives 0 for a language without rows, so a lost row fails the comparison.
    for (const char* single : {"ko_KR", "hi_IN", "ms_MY", "tr_TR", "fa_IR"})
        QCOMPARE(perLocale.value(single), 1);
}

QTEST_GUILESS_MAIN(TestLocaleProvider)
#include "tst_locale_provider.moc"
