// The settings tab in real windows: the switch row's rules, the tab inside the real root in light,
// dark and Arabic, the language and theme dialogs clicked through, the auto-start switch writing the
// Run value into registry.json, and the cache clearing clicked from the tab. Screenshots go into the
// artifact folder.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_version.h"
#include "page_window.h"
#include "pages/fragment_selector.h"
#include "pages/settings_dialogs.h"
#include "pages/settings_page.h"
#include "settings_rig.h"
#include "shell/home_page.h"
#include "shell/shell_flags.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/root_window.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/confirm_dialog.h"
#include "ui/icon_view.h"
#include "ui/ui_utils.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// Which way a drawn chevron points, from its ink (the pixels unlike the first one, the background):
// +1 right (its tip, the narrow end, on the right), -1 left, 0 no ink.
int chevronPointing(const QImage& image) {
    const QColor background = image.pixelColor(0, 0);
    const auto ink = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return qAbs(c.red() - background.red()) + qAbs(c.green() - background.green()) +
                   qAbs(c.blue() - background.blue()) >
               120;
    };
    // The height the ink spans in one column.
    const auto span = [&](int x) {
        int top = -1, bottom = -1;
        for (int y = 0; y < image.height(); ++y) {
            if (ink(x, y)) {
                bottom = y;
                if (top < 0)
                    top = y;
            }
        }
        return top < 0 ? -1 : bottom - top;
    };
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
        if (span(x) >= 0) {
            last = x;
            if (first < 0)
                first = x;
        }
    }
    if (first < 0)
        return 0;
    return span(first) > span(last) ? 1 : -1;
}

// The tab as the main screen hosts it: inside a page of the stack.
Page* hostPage(Providers& providers, SettingsServices services, SettingsPage** made) {
    auto* page = new Page;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    *made = new SettingsPage(providers, std::move(services), {}, page);
    layout->addWidget(*made);
    return page;
}

// The main screen's two tabs on one page of the stack: the home tab shown first (so that it
// starts), then the settings tab in front of it.
Page* homeAndSettings(Providers& providers, SettingsServices services, HomePage** home,
                      SettingsPage** settings, QStackedWidget** tabs) {
    auto* page = new Page;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    *tabs = new QStackedWidget(page);
    *home = new HomePage(providers, *tabs);
    *settings = new SettingsPage(providers, std::move(services), {}, *tabs);
    (*tabs)->addWidget(*home);
    (*tabs)->addWidget(*settings);
    layout->addWidget(*tabs);
    return page;
}

// The id of the node a "current_server" value names; "none" when the key is absent.
QString storedSelection(const PreferencesStore& store) {
    const auto text = store.getString("current_server");
    if (!text)
        return "none";
    const Json j = Json::parse(text->toStdString(), nullptr, false);
    return j.is_object() && j.contains("id") ? QString::fromStdString(j["id"].get<std::string>()) : *text;
}

int topIn(QWidget* w, QWidget* ancestor) {
    return w->mapTo(ancestor, QPoint(0, 0)).y();
}

void copyStore(const QString& from, const QString& name) {
    const QString folder = tarnix::testkit::artifactDir();
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QFile::remove(folder + "/" + name);
    QFile::copy(from, folder + "/" + name);
}

} // namespace

class TestSettingsPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The switch row: what it shows at each step.
    void switchTile_data() {
        QTest::addColumn<bool>("initial");
        QTest::addColumn<QString>("steps"); // f: the user flips; sN: the row rebuilt with N; rN: resync
        QTest::addColumn<QList<bool>>("shown");
        QTest::addColumn<QList<bool>>("callbacks");
        QTest::newRow("initial off") << false << "" << QList<bool>{} << QList<bool>{};
        QTest::newRow("a flip shows at once") << false << "f" << QList<bool>{true} << QList<bool>{true};
        QTest::newRow("rebuilt with the same value keeps the flip")
            << false << "f s0" << QList<bool>{true, true} << QList<bool>{true};
        QTest::newRow("a new value takes over")
            << false << "f s0 s1 s0" << QList<bool>{true, true, true, false} << QList<bool>{true};
        QTest::newRow("query answers on") << false << "s1" << QList<bool>{true} << QList<bool>{};
        QTest::newRow("resync puts the real value back")
            << true << "f r1" << QList<bool>{false, true} << QList<bool>{false};
    }
    void switchTile() {
        QFETCH(bool, initial);
        QFETCH(QString, steps);
        QFETCH(QList<bool>, shown);
        QFETCH(QList<bool>, callbacks);
        QList<bool> got;
        SwitchSettingTile tile(
            "Auto Start", "Start with system", initial, [&](bool v) { got << v; }, buildLightTheme());
        QCOMPARE(tile.displayedValue(), initial);
        QCOMPARE(tile.toggle()->isOn(), initial);
        QList<bool> seen;
        for (const QString& step : steps.split(' ', Qt::SkipEmptyParts)) {
            if (step == "f")
                QTest::mouseClick(tile.toggle(), Qt::LeftButton);
            else if (step.startsWith('s'))
                tile.setValue(step.mid(1) == "1");
            else
                tile.resync(step.mid(1) == "1");
            QCOMPARE(tile.toggle()->isOn(), tile.displayedValue());
            seen << tile.displayedValue();
        }
        QCOMPARE(seen, shown);
        QCOMPARE(got, callbacks);
    }

    // A blocked row: its switch does not change, a tap on the row or on its switch reports itself.
    void blockedTile() {
        int changes = 0, taps = 0;
        SwitchSettingTile tile(
            "Global Proxy", "x", false, [&](bool) { ++changes; }, buildLightTheme());
        tile.resize(380, 60);
        QObject::connect(&tile, &SwitchSettingTile::blockedTap, [&] { ++taps; });
        tile.setBlocked(true);
        QTest::mouseClick(tile.toggle(), Qt::LeftButton);
        QCOMPARE(taps, 1);
        QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(40, 30));
        QCOMPARE(changes, 0);
        QCOMPARE(taps, 2);
        QVERIFY(!tile.displayedValue());
        QVERIFY(!tile.toggle()->isOn());
        tile.setBlocked(false);
        QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(40, 30));
        QCOMPARE(taps, 2);
        QTest::mouseClick(tile.toggle(), Qt::LeftButton);
        QCOMPARE(changes, 1);
    }

    // The tab in the real root: rows in order, 35 below the top, in light, dark and right to left.
    void tabInTheRoot_data() {
        QTest::addColumn<int>("themeMode");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("shot");
        QTest::newRow("light") << 1 << "en_US"
                               << "settings_light";
        QTest::newRow("dark") << 2 << "en_US"
                              << "settings_dark";
        QTest::newRow("arabic") << 1 << "ar_SA"
                                << "settings_ar_SA";
    }
    void tabInTheRoot() {
        QFETCH(int, themeMode);
        QFETCH(QString, locale);
        QFETCH(QString, shot);
        SettingsRig rig;
        rig.service.setRoute("/update.json", FakeResponse::text(200, kNewerUpdate));
        RootWindow root(themeMode, locale);
        SettingsPage* page = nullptr;
        QVERIFY(root.open([&](Providers& p) { return hostPage(p, rig.services(), &page); }));
        QVERIFY(page);
        // The unforced check at start names a newer version: the badge, no dialog.
        QTRY_VERIFY(page->newVersionBadge()->isVisible());
        QVERIFY(!page->checkUpdateButton()->isVisible());
        QVERIFY(!root.root->overlay().topLayer().isOpen());

        QWidget* body = page->list();
        const QList<QWidget*> order{
            page->autoStartTile(),    page->autoConnectTile(), page->globalProxyTile(),
            page->fragmentSelector(), page->customFilterRow(), page->languageRow(),
            page->themeRow(),         page->versionRow(),      page->websiteRow(),
            page->mailRow(),          page->privacyRow(),      page->termsRow()};
        for (int i = 1; i < order.size(); ++i)
            QVERIFY2(topIn(order[i - 1], body) < topIn(order[i], body), qPrintable(order[i]->objectName()));
        QCOMPARE(body->layout()->contentsMargins().top(), 35);
        QCOMPARE(page->clearCacheButton()->height(), 48);
        QCOMPARE(page->versionRow()->subtitleLabel()->text(), "v" + appVersion());
        const AppLocalizations& t = AppLocalizations::current();
        QCOMPARE(page->languageRow()->subtitleLabel()->text(),
                 SupportedLanguages::entryFor(LocaleId::fromString(locale)).nativeName);
        QCOMPARE(page->themeRow()->subtitleLabel()->text(), themeMode == 2 ? t.darkTheme() : t.lightTheme());
        QCOMPARE(page->newVersionBadge()->text(), t.newVersion("9.1.0"));
        QCOMPARE(page->websiteRow()->subtitleLabel()->text(),
                 t.othersdownload() + "\nhttps://127.0.0.1/tarnix");
        QCOMPARE(page->mailRow()->subtitleLabel()->text(), QString("help@tarnix.test"));
        if (locale == "ar_SA") {
            // Right to left: the switch sits left of its title.
            QWidget* sw = page->autoStartTile()->toggle();
            QVERIFY(sw->mapTo(body, QPoint()).x() <
                    page->autoStartTile()->titleLabel()->mapTo(body, QPoint()).x());
        }
        // The badge is whole: inside its row and inside the list's visible width.
        QPushButton* badge = page->newVersionBadge();
        QTRY_VERIFY(badge->parentWidget()->rect().contains(badge->geometry()));
        const QRect inList(badge->mapTo(page->list()->parentWidget(), QPoint()), badge->size());
        QVERIFY2(page->list()->parentWidget()->rect().contains(inList),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(inList.x())
                                .arg(inList.y())
                                .arg(inList.width())
                                .arg(inList.height())));
        QVERIFY(saveShot(root.window, shot));
    }

    void rowArrowsFollowTheReadingDirection_data() {
        QTest::addColumn<int>("themeMode");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("switchTo"); // a language chosen while the tab is shown
        QTest::newRow("en_US light") << 1 << "en_US"
                                     << "";
        QTest::newRow("ar_SA light") << 1 << "ar_SA"
                                     << "";
        QTest::newRow("ar_SA dark") << 2 << "ar_SA"
                                    << "";
        QTest::newRow("fa_IR dark") << 2 << "fa_IR"
                                    << "";
        QTest::newRow("en_US, then ar_SA") << 1 << "en_US"
                                           << "ar_SA";
        QTest::newRow("fa_IR, then en_US") << 2 << "fa_IR"
                                           << "en_US";
    }
    // The TLS fragment row's arrow points the way of reading, as the arrows of the rows that open a
    // page do: right, and left right to left.
    void rowArrowsFollowTheReadingDirection() {
        QFETCH(int, themeMode);
        QFETCH(QString, locale);
        QFETCH(QString, switchTo);
        SettingsRig rig;
        RootWindow root(themeMode, locale);
        SettingsPage* page = nullptr;
        QVERIFY(root.open([&](Providers& p) { return hostPage(p, rig.services(), &page); }));
        QTRY_VERIFY(page->fragmentSelector()->isVisible());
        if (!switchTo.isEmpty()) {
            QVERIFY(await(root.root->providers().locale().setLocale(LocaleId::fromString(switchTo))));
            QTRY_COMPARE(page->isRightToLeft(), switchTo != "en_US");
        }
        QTest::qWait(100);
        const int forward = (switchTo.isEmpty() ? locale : switchTo) == "en_US" ? 1 : -1;
        QWidget* fragment = page->fragmentSelector()->findChild<QWidget*>("fragmentSelectorIcon");
        QVERIFY(fragment);
        QList<ui::IconView*> navArrows;
        for (auto* icon : page->customFilterRow()->findChildren<ui::IconView*>())
            navArrows << icon;
        QCOMPARE(navArrows.size(), 1);
        const QImage shot = root.window.grab().toImage();
        const auto drawn = [&](QWidget* w) {
            const qreal dpr = shot.devicePixelRatio();
            const QRect r(w->mapTo(&root.window, QPoint()) * dpr, w->size() * dpr);
            return shot.copy(r);
        };
        QCOMPARE(chevronPointing(drawn(navArrows.front())), forward);
        QCOMPARE(chevronPointing(drawn(fragment)), forward);
        QVERIFY(saveShot(root.window, QStringLiteral("settings_arrows_") +
                                          QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_')));
    }

    // Without a website or mail address in the build the two rows are not shown.
    void emptyAddressesHideTheRows() {
        SettingsRig rig;
        testkit::PageWindow window;
        SettingsServices services = rig.services();
        services.websiteUrl = QString();
        services.contactEmail = QString();
        SettingsPage* page = nullptr;
        window.stack->push(hostPage(rig.providers, services, &page));
        QVERIFY(window.show());
        QTRY_VERIFY(page->versionRow()->isVisible());
        QVERIFY(!page->websiteRow()->isVisible());
        QVERIFY(!page->mailRow()->isVisible());
    }

    // Without a service address in the build there is no update check to offer: the version row
    // tells the version and nothing else, and asks nothing of any service, on opening or on a tap.
    void noUpdateServiceHidesTheCheck() {
        SettingsRig rig;
        testkit::PageWindow window;
        SettingsServices services = rig.services();
        services.versions = &rig.noService;
        SettingsPage* page = nullptr;
        window.stack->push(hostPage(rig.providers, services, &page));
        QVERIFY(window.show());
        QTRY_VERIFY(page->versionRow()->isVisible());
        QVERIFY(!page->checkUpdateButton()->isVisible());
        QVERIFY(!page->newVersionBadge()->isVisible());
        QVERIFY(!page->findChild<QWidget*>(QStringLiteral("versionSpinner"))->isVisible());
        await(page->state().checkUpdate());
        QVERIFY(!page->checkUpdateButton()->isVisible());
        QVERIFY(!page->findChild<QWidget*>(QStringLiteral("versionSpinner"))->isVisible());
        QCOMPARE(rig.service.requestCount(), 0);
    }

    // The language dialog clicked through: 19 rows, one marked; a choice closes it and the tab
    // follows the language.
    void languageDialogClickedThrough() {
        SettingsRig rig;
        RootWindow root(1, "en_US");
        SettingsPage* page = nullptr;
        QVERIFY(root.open([&](Providers& p) { return hostPage(p, rig.services(), &page); }));
        QTest::mouseClick(page->languageRow(), Qt::LeftButton);
        OverlayHost& host = root.root->overlay();
        QTRY_VERIFY(host.layerNamed("languageDialog").isOpen());
        auto* dialog = qobject_cast<LanguageDialog*>(host.layerNamed("languageDialog").content());
        QVERIFY(dialog);
        QCOMPARE(dialog->rows().size(), 19);
        QCOMPARE(dialog->list()->height(), root.window.height() / 2);
        QVERIFY(dialog->rows()[0]->isSelectedOption());
        QCOMPARE(dialog->rows()[0]->flagCountry(), QString("US"));
        QVERIFY(saveShot(root.window, "settings_language_dialog"));

        LanguageOptionRow* german = dialog->findChild<LanguageOptionRow*>("language_de_DE");
        QVERIFY(german);
        dialog->list()->ensureWidgetVisible(german);
        QTest::mouseClick(german, Qt::LeftButton);
        QTRY_VERIFY(!host.layerNamed("languageDialog").isOpen());
        QTRY_COMPARE(root.store.getString("selected_locale"), std::optional<QString>("de_DE"));
        // The whole tab follows the language (the title changes only when every row is drawn again).
        QTRY_COMPARE(page->languageRow()->titleLabel()->text(),
                     AppLocalizations::load(LocaleId("de", "DE")).language());
        QCOMPARE(page->languageRow()->subtitleLabel()->text(), QString("Deutsch"));
        QVERIFY(saveShot(root.window, "settings_after_language_de"));

        // Cancel closes without a change.
        QTest::mouseClick(page->languageRow(), Qt::LeftButton);
        QTRY_VERIFY(host.layerNamed("languageDialog").isOpen());
        dialog = qobject_cast<LanguageDialog*>(host.layerNamed("languageDialog").content());
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!host.layerNamed("languageDialog").isOpen());
        QCOMPARE(root.store.getString("selected_locale"), std::optional<QString>("de_DE"));
    }

    // Each round flag of the language dialog is drawn whole: on the German row (black, red and gold
    // stripes) the red middle stripe runs across the flag's full width, centred on its place.
    void languageDialogFlagsWhole_data() {
        QTest::addColumn<int>("themeMode");
        QTest::addColumn<QString>("locale");
        QTest::newRow("light") << 1 << "en_US";
        QTest::newRow("dark") << 2 << "en_US";
        QTest::newRow("arabic") << 1 << "ar_SA";
    }
    void languageDialogFlagsWhole() {
        QFETCH(int, themeMode);
        QFETCH(QString, locale);
        SettingsRig rig;
        RootWindow root(themeMode, locale);
        SettingsPage* page = nullptr;
        QVERIFY(root.open([&](Providers& p) { return hostPage(p, rig.services(), &page); }));
        QTRY_VERIFY(page->languageRow()->isVisible());
        QTest::mouseClick(page->languageRow(), Qt::LeftButton);
        OverlayHost& host = root.root->overlay();
        QTRY_VERIFY(host.layerNamed("languageDialog").isOpen());
        auto* dialog = qobject_cast<LanguageDialog*>(host.layerNamed("languageDialog").content());
        QVERIFY(dialog);
        auto* german = dialog->findChild<LanguageOptionRow*>("language_de_DE");
        QVERIFY(german);
        dialog->list()->ensureWidgetVisible(german);
        QWidget* flag = german->findChild<QWidget*>("flag");
        QVERIFY(flag);
        QCOMPARE(flag->size(), QSize(36, 36));
        const QImage shot = root.window.grab().toImage();
        const QPoint origin = flag->mapTo(&root.window, QPoint());
        const qreal ratio = shot.devicePixelRatio();
        const int y = origin.y() + 18;
        int left = -1, right = -1;
        for (int x = origin.x() - 8; x < origin.x() + 44; ++x) {
            const QColor c = shot.pixelColor(QPoint(int(x * ratio), int(y * ratio)));
            // Strong red: the stripe, not the row's background or the shadow.
            if (c.red() > 150 && c.green() < 80 && c.blue() < 80) {
                if (left < 0)
                    left = x;
                right = x;
            }
        }
        QVERIFY(
            saveShot(root.window, QStringLiteral("settings_language_flags_%1").arg(QTest::currentDataTag())));
        QVERIFY2(left >= 0, "no red stripe drawn");
        const QString extent = QStringLiteral("red from %1 to %2, flag at %3")
                                   .arg(left - origin.x())
                                   .arg(right - origin.x())
                                   .arg(origin.x());
        QVERIFY2(right - left >= 30, qPrintable(extent));
        QVERIFY2(qAbs((left + right) / 2.0 - (origin.x() + 17.5)) <= 2.0, qPrintable(extent));
    }

    // The theme dialog clicked through: the choice changes the whole window and the row.
    void themeDialogClickedThrough() {
        SettingsRig rig;
        RootWindow root(1, "en_US");
        SettingsPage* page = nullptr;
        QVERIFY(root.open([&](Providers& p) { return hostPage(p, rig.services(), &page); }));
        QTest::mouseClick(page->themeRow(), Qt::LeftButton);
        OverlayHost& host = root.root->overlay();
        QTRY_VERIFY(host.layerNamed("themeDialog").isOpen());
        auto* dialog = qobject_cast<ThemeDialog*>(host.layerNamed("themeDialog").content());
        QVERIFY(dialog);
        QCOMPARE(dialog->rows().size(), 3);
        QVERIFY(dialog->rows()[1]->isSelectedOption());
        QVERIFY(saveShot(root.window, "settings_theme_dialog"));
        QTest::mouseClick(dialog->rows()[2], Qt::LeftButton);
        QTRY_VERIFY(!host.layerNamed("themeDialog").isOpen());
        QTRY_COMPARE(root.store.getInt("theme_mode"), std::optional<int>(2));
        QTRY_COMPARE(page->themeRow()->subtitleLabel()->text(), QString("Dark"));
        QVERIFY(host.theme().isDark());
        QVERIFY(saveShot(root.window, "settings_after_theme_dark"));
    }

    // The switch as the user clicks it writes and removes the Run value "Tarnix" in registry.json.
    void autoStartSwitchWritesTheRunValue() {
        SettingsRig rig;
        testkit::PageWindow window;
        SettingsPage* page = nullptr;
        window.stack->push(hostPage(rig.providers, rig.services(), &page));
        QVERIFY(window.show());
        QTRY_VERIFY(page->autoStartTile()->isVisible());
        QTRY_COMPARE(rig.commands.calls().size(), size_t(1)); // the query at start
        QTest::mouseClick(page->autoStartTile()->toggle(), Qt::LeftButton);
        QVERIFY(page->autoStartTile()->displayedValue());
        QTRY_COMPARE(rig.runValue(), std::optional<QString>("\"C:\\Tarnix\\tarnix.exe\""));
        QTRY_VERIFY(page->state().autoStartEnabled());
        copyStore(rig.dir.filePath("registry.json"), "registry_auto_start_on.json");
        QTest::mouseClick(page->autoStartTile()->toggle(), Qt::LeftButton);
        QTRY_COMPARE(rig.runValue(), std::nullopt);
        QTRY_VERIFY(!page->state().autoStartEnabled());
        QVERIFY(!page->autoStartTile()->displayedValue());

        // Refused: red toast, and the switch shows off again.
        rig.commands.answer({"reg", "add"},
                            fakes::RecordingCommandRunner::exitCode(5, "ERROR: Access is denied.\r\n"));
        QTest::mouseClick(page->autoStartTile()->toggle(), Qt::LeftButton);
        QTRY_VERIFY(window.host->toast());
        QTRY_VERIFY(!page->autoStartTile()->displayedValue());
        QCOMPARE(rig.runValue(), std::nullopt);
    }

    // The global-proxy subtitle: which text, and orange while not connected.
    void globalProxySubtitle() {
        SettingsRig rig;
        testkit::PageWindow window;
        SettingsPage* page = nullptr;
        window.stack->push(hostPage(rig.providers, rig.services(), &page));
        QVERIFY(window.show());
        QCOMPARE(page->globalProxyTile()->subtitleLabel()->text(),
                 QString("Only foreign traffic by default"));
        QTest::mouseClick(page->globalProxyTile()->toggle(), Qt::LeftButton);
        QVERIFY(rig.connection.globalProxy());
        QTRY_COMPARE(page->globalProxyTile()->subtitleLabel()->text(), QString("Route all traffic"));
        QVERIFY(page->globalProxyTile()->subtitleLabel()->styleSheet().contains(cssColor(kWarningOrange)));
        QVERIFY(page->globalProxyTile()->subtitleLabel()->styleSheet().contains("font-weight: 500"));
    }

    // Clearing from the tab, clicked: exactly the kept keys remain, "theme_mode" 0.
    void clearCacheClicked() {
        SettingsRig rig;
        for (const char* k : {"auto_connect", "global_proxy", "current_server", "fragment_selected_preset",
                              "filter_domain_whitelist", "selected_locale", "saved_version_info",
                              "last_version_check", "user_info_cache", "unknown_key"})
            QVERIFY(rig.prefs->setString(k, "v"));
        QVERIFY(rig.prefs->setInt("theme_mode", 1));
        rig.storeCf(Json::array({CleanerRig::cfJson("cf_1")}));
        rig.storeCustoms(Json::array({CleanerRig::customRecord("custom_1")}));
        rig.storePool(CleanerRig::mixedPool(2, 2));
        rig.storeRecords(Json::array(
            {CleanerRig::builtInRecord(), CleanerRig::record("sub_user", "https://127.0.0.1/u")}));
        QVERIFY(rig.prefs->setString("hidden_subscription_nodes", "[]"));
        QVERIFY(rig.prefs->setString("last_subscription_auto_update", "2026-03-01T10:00:00.000"));
        QVERIFY(rig.putIcon("a.png", 1536));

        testkit::PageWindow window;
        SettingsPage* page = nullptr;
        window.stack->push(hostPage(rig.providers, rig.services(), &page));
        QVERIFY(window.show());
        auto* scroll = page->findChild<QScrollArea*>("settingsList");
        scroll->ensureWidgetVisible(page->clearCacheButton());
        QVERIFY(saveShot(window.window, "settings_scrolled_to_clear"));
        QTest::mouseClick(page->clearCacheButton(), Qt::LeftButton);
        QTRY_VERIFY(window.host->topLayer().isOpen());
        QWidget* confirm = window.host->topLayer().content();
        QVERIFY(saveShot(window.window, "settings_clear_confirm"));
        QTest::mouseClick(confirm->findChild<QAbstractButton*>("confirmButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.host->toast(), 20000);
        QTRY_VERIFY(!window.host->topLayer().isOpen());
        QVERIFY(saveShot(window.window, "settings_cache_cleared"));
        copyStore(rig.prefs->filePath(), "preferences_after_clearing.json");

        const QSet<QString> expected{"subscriptions_v2ray",
                                     "all_subscription_nodes",
                                     "hidden_subscription_nodes",
                                     "last_subscription_auto_update",
                                     "servers",
                                     "theme_mode"};
        QCOMPARE(rig.keys(), expected);
        QCOMPARE(rig.prefs->getInt("theme_mode"), std::optional<int>(0));
        QCOMPARE(rig.prefs->getString("servers"), std::optional<QString>("[]"));
        QVERIFY(rig.iconFiles().isEmpty());
        QCOMPARE(rig.ids(), (QStringList{"sub_b0", "sub_b1"}));
    }

    // Clearing with the home tab there: the lists are reloaded before anything selects again, so
    // no node that the clearing removed is selected or written to "current_server" on the way.
    void clearCacheWithTheHomePagePresent_data() {
        QTest::addColumn<QString>("selected");
        QTest::newRow("a custom node selected") << "custom_1";
        // Its removal comes first, while the other lists still hold what goes next.
        QTest::newRow("a Cloudflare node selected") << "cf_1";
    }
    void clearCacheWithTheHomePagePresent() {
        QFETCH(QString, selected);
        ShellFlags::instance().reset();
        SettingsRig rig;
        rig.storeCf(Json::array({CleanerRig::cfJson("cf_1", 40)}));
        rig.storeCustoms(Json::array({CleanerRig::customRecord("custom_1", 20)}));
        rig.storePool(CleanerRig::mixedPool(2, 2));
        rig.storeRecords(Json::array(
            {CleanerRig::builtInRecord(), CleanerRig::record("sub_user", "https://127.0.0.1/u")}));
        testkit::await(rig.provider->init());
        QVERIFY(rig.provider->findServerById("custom_1"));
        rig.connection.setCurrentServer(rig.provider->findServerById(selected));
        QCOMPARE(storedSelection(*rig.prefs), selected);

        testkit::PageWindow window;
        HomePage* home = nullptr;
        SettingsPage* page = nullptr;
        QStackedWidget* tabs = nullptr;
        window.stack->push(homeAndSettings(rig.providers, rig.services(), &home, &page, &tabs));
        QVERIFY(window.show());
        // Started: its own pre-selection, if any, is done.
        QTRY_VERIFY(home->state().isStarted() && home->nodeCard());
        tabs->setCurrentIndex(1);
        QStringList selections; // every change of the selection and every value stored, in order
        const auto selectedId = [&] {
            const auto now = rig.connection.selectedServer();
            return now ? now->id : QString("none");
        };
        // The provider's notices are debounced and may come late; one that repeats the selection
        // as it stands is no selection made.
        QString last = selectedId();
        connect(&rig.connection, &ConnectionProvider::changed, this, [&] {
            if (selectedId() == last)
                return;
            last = selectedId();
            selections << last;
        });
        connect(rig.prefs.get(), &PreferencesStore::changed, this, [&](const QString& key) {
            if (key == "current_server")
                selections << "stored " + storedSelection(*rig.prefs);
        });

        auto* scroll = page->findChild<QScrollArea*>("settingsList");
        scroll->ensureWidgetVisible(page->clearCacheButton());
        QTest::mouseClick(page->clearCacheButton(), Qt::LeftButton);
        QTRY_VERIFY(window.host->topLayer().isOpen());
        selections.clear();
        QTest::mouseClick(window.host->topLayer().content()->findChild<QAbstractButton*>("confirmButton"),
                          Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.host->toast(), 20000);
        QTRY_VERIFY(!window.host->topLayer().isOpen());
        QTest::qWait(500); // the page's later tasks
        copyStore(rig.prefs->filePath(), "preferences_after_clearing_with_home.json");

        QCOMPARE(rig.ids(), (QStringList{"sub_b0", "sub_b1"}));
        for (const QString gone : {"custom_1", "cf_1", "sub_u0", "sub_u1"}) {
            QVERIFY2(!selections.contains(gone) && !selections.contains("stored " + gone),
                     qPrintable(selections.join(", ")));
        }
        const auto now = rig.connection.selectedServer();
        QVERIFY2(!now || rig.ids().contains(now->id), qPrintable(selections.join(", ")));
        const QString stored = storedSelection(*rig.prefs);
        QVERIFY2(stored == "none" || rig.ids().contains(stored), qPrintable(stored));
        ShellFlags::instance().reset();
    }
};

QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
