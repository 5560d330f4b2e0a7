// The TLS fragment row and its picker on a real window: texts per stored preset, the sheet of five
// cards with the chosen one marked, a choice written to the store, the current preset not saved
// again, and a store that cannot write.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "engine/fragment_config.h"
#include "pages/fragment_selector.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/icon_view.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;
using tarnix::fakes::ScriptedDialogService;

namespace {

const AppLocalizations& t() {
    return AppLocalizations::current();
}

// The window is declared after the store and the connection and is therefore destroyed before
// them, together with the row that refers to both.
struct Screen {
    QTemporaryDir dir;
    // The store lives one level below the temporary folder, so a test can replace its folder with
    // a file while the temporary folder itself stays.
    QString folder = dir.filePath("data");
    std::unique_ptr<PreferencesStore> store;
    ConnectionProvider connection{ConnectionDeps{}};
    OverlayWindow window;
    FragmentSelector* tile = nullptr;

    // The preset is saved before the row is made, because the row reads the choice when it is
    // built. Without an argument no choice is stored at all, which is not the same as "disabled".
    explicit Screen(const std::optional<QString>& preset = {}) {
        QDir().mkpath(folder);
        store = std::make_unique<PreferencesStore>(folder + "/preferences.json");
        store->setString("user_info_cache", "{}");
        if (preset)
            FragmentConfig(*store).savePreset(*preset);
        // Without the slide the sheet stands at its final place at once, so clicks and pictures do
        // not meet it halfway.
        window.host->setTimings({.sheetSlide = std::chrono::milliseconds(0)});
        auto* column = new QVBoxLayout(window.page);
        tile = new FragmentSelector(connection, store.get(), window.page);
        column->addWidget(tile);
        column->addStretch(1);
    }
    // Gives null when no layer is open or when the top one is something else, so callers can poll
    // it until the sheet appears. It is asked anew each time, as the sheet does not outlive its
    // closing.
    FragmentPickerSheet* sheet() const {
        const DialogHandle top = window.host->topLayer();
        return top.isOpen() ? qobject_cast<FragmentPickerSheet*>(top.content()) : nullptr;
    }
    void shoot(const QString& name) {
        const QString dirName = tarnix::testkit::artifactDir();
        if (!dirName.isEmpty())
            window.window.grab().save(dirName + "/" + name + ".png");
    }
};

// The id must be one that findFragmentPreset knows, since its result is used without a check.
QString presetName(const char* id) {
    return presetDisplayName(t(), QLatin1String(findFragmentPreset(QString::fromLatin1(id))->name));
}

} // namespace

class TestFragmentSelector : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // With no active preset the row shows the plain title and the text of fragmentEnabled(). With
    // an active one it adds the preset's name and shows fragmentDisabled() in green.
    void texts_data() {
        QTest::addColumn<QString>("stored"); // null: never chosen
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("highlighted");
        const QString settings = t().fragmentSettings();
        QTest::newRow("never chosen") << QString() << settings << t().fragmentEnabled() << false;
        // A stored "disabled" looks the same on the row as no choice at all.
        QTest::newRow("disabled") << "disabled" << settings << t().fragmentEnabled() << false;
        QTest::newRow("standard") << "standard" << settings + " (" + presetName("standard") + ")"
                                  << t().fragmentDisabled() << true;
        QTest::newRow("tcp_mode") << "tcp_mode" << settings + " (" + presetName("tcp_mode") + ")"
                                  << t().fragmentDisabled() << true;
        // An id that names no preset is shown like no choice; the unknown text does not reach the
        // title.
        QTest::newRow("unknown id") << "turbo" << settings << t().fragmentEnabled() << false;
    }
    void texts() {
        QFETCH(QString, stored);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(bool, highlighted);
        Screen s;
        if (!stored.isNull())
            QVERIFY(s.store->setString("fragment_selected_preset", stored));
        // A row made after the choice reads it.
        auto* tile = new FragmentSelector(s.connection, s.store.get(), s.window.page);
        // The Screen has a row of its own, built before the value was stored; the new one goes
        // below it and is the one checked.
        s.window.page->layout()->addWidget(tile);
        QVERIFY(s.window.show());
        QCOMPARE(tile->titleLabel()->text(), title);
        QCOMPARE(tile->subtitleLabel()->text(), subtitle);
        // The highlight is recognised by the green colour in the label's style sheet, in the same
        // notation that cssColor produces.
        QCOMPARE(tile->subtitleLabel()->styleSheet().contains(cssColor(kSuccessGreen)), highlighted);
        QVERIFY(!tile->isGreyed());
        // Each data row gets a picture of its own, with the blanks in the row's name replaced for
        // the file name.
        s.shoot("fragment_tile_" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    }

    void sheetShowsFivePresetsWithTheChosenMarked() {
        Screen s(QStringLiteral("aggressive"));
        QVERIFY(s.window.show());
        QTest::mouseClick(s.tile, Qt::LeftButton);
        QTRY_VERIFY(s.sheet());
        QStringList ids, titles, marked;
        for (FragmentPresetCard* card : s.sheet()->cards()) {
            ids << card->presetId();
            titles << card->titleLabel()->text();
            // Only the chosen card has a check mark, so check() is null on the other four.
            if (card->check())
                marked << card->presetId();
            // The mark and the card's own state must agree on every card, not just on the chosen
            // one.
            QCOMPARE(card->isSelectedPreset(), card->check() != nullptr);
        }
        QCOMPARE(ids, (QStringList{"disabled", "standard", "aggressive", "severe", "tcp_mode"}));
        // The first card carries a descriptive text of its own where the standard card shows its
        // preset name.
        QCOMPARE(titles.first(), t().fragmentDisabledDesc());
        QCOMPARE(titles.at(1), presetName("standard"));
        QCOMPARE(marked, QStringList{"aggressive"});
        QCOMPARE(s.sheet()->findChild<QLabel*>("fragmentPickerTitle")->text(), t().fragmentSettings());
        s.shoot("fragment_picker");
    }

    void choosingAPresetSavesIt() {
        Screen s;
        ScriptedDialogService dialogs;
        QVERIFY(s.window.show());
        QTest::mouseClick(s.tile, Qt::LeftButton);
        QTRY_VERIFY(s.sheet());
        // Cards can be found by object name, which is "fragmentCard_" followed by the preset's id.
        auto* card = s.sheet()->findChild<FragmentPresetCard*>("fragmentCard_severe");
        QVERIFY(card);
        QTest::mouseClick(card, Qt::LeftButton);
        // The choice is taken over after the click has returned, so both this and the closing of
        // the sheet are waited for.
        QTRY_COMPARE(s.tile->selectedPreset(), std::optional<QString>("severe"));
        QTRY_VERIFY(!s.window.host->topLayer().isOpen());
        // What the next configuration build reads, as it is in the file.
        PreferencesStore file(s.store->filePath());
        QCOMPARE(file.getString("fragment_selected_preset"), std::optional<QString>("severe"));
        // The choice is stored twice: as an id and as a ready outbound record. Both must name the
        // same preset, or the row would show one thing while the record holds another.
        const auto record =
            nlohmann::ordered_json::parse(file.getString("fragment_outbound_cache")->toStdString());
        QVERIFY(record["version"] == 1);
        QVERIFY(record["preset"] == "severe");
        // The record must hold exactly what the engine builds for this id, not merely its name.
        QVERIFY(record["outbound"] == *fragmentOutboundForPreset(u"severe"));
        const auto toasts = dialogs.requestsOf("toast");
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts[0].message, t().fragmentSettings() + ": " + presetName("severe"));
        QCOMPARE(toasts[0].color, std::optional<QColor>(kSuccessGreen));
        QCOMPARE(toasts[0].duration,
                 std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(3000)));
        QCOMPARE(s.tile->titleLabel()->text(), t().fragmentSettings() + " (" + presetName("severe") + ")");
        s.shoot("fragment_tile_after_choice");
    }

    void choosingTheCurrentPresetSavesNothing() {
        Screen s(QStringLiteral("standard"));
        ScriptedDialogService dialogs;
        QVERIFY(s.window.show());
        // The Screen has already saved "standard" by now, so the spy starts at zero and sees only
        // what the click causes.
        QSignalSpy writes(s.store.get(), &PreferencesStore::changed);
        QTest::mouseClick(s.tile, Qt::LeftButton);
        QTRY_VERIFY(s.sheet());
        QTest::mouseClick(s.sheet()->findChild<FragmentPresetCard*>("fragmentCard_standard"), Qt::LeftButton);
        QTRY_VERIFY(!s.window.host->topLayer().isOpen());
        // A write that came late would still be counted, as nothing else signals that no save is
        // going to happen.
        QTest::qWait(50);
        QCOMPARE(writes.size(), 0);
        QVERIFY(dialogs.requestsOf("toast").isEmpty());
    }

    void sheetClosedWithoutAChoiceSavesNothing() {
        Screen s;
        QVERIFY(s.window.show());
        QSignalSpy writes(s.store.get(), &PreferencesStore::changed);
        QTest::mouseClick(s.tile, Qt::LeftButton);
        QTRY_VERIFY(s.sheet());
        // Escape goes to the sheet itself and closes it as a cancel.
        QTest::keyClick(s.sheet(), Qt::Key_Escape);
        QTRY_VERIFY(!s.window.host->topLayer().isOpen());
        QCOMPARE(writes.size(), 0);
        // Still no value: closing the sheet must not turn a missing choice into "disabled".
        QCOMPARE(s.tile->selectedPreset(), std::nullopt);
    }

    void storeThatCannotWriteToastsRed() {
        Screen s(QStringLiteral("standard"));
        ScriptedDialogService dialogs;
        QVERIFY(s.window.show());
        // Broken once nothing is being written, so that no write under way makes the folder again.
        testkit::await(s.store->settle());
        // The order counts: the file can only take the name once the folder is gone. Opening
        // creates it, and it stays behind when the temporary QFile closes.
        QVERIFY(QDir(s.folder).removeRecursively() && QFile(s.folder).open(QIODevice::WriteOnly));
        QVERIFY(s.tile);
        // Called directly, without the sheet, since only the handling of the failed save matters
        // here.
        s.tile->onPresetChosen("tcp_mode");
        QTRY_COMPARE(dialogs.requestsOf("toast").size(), 1);
        QCOMPARE(dialogs.requestsOf("toast")[0].message, t().operationFailed());
        QCOMPARE(dialogs.requestsOf("toast")[0].color, std::optional<QColor>(kFailureRed));
        // The row keeps the old preset and title when the save fails, so it does not run ahead of
        // what is stored.
        QCOMPARE(s.tile->selectedPreset(), std::optional<QString>("standard"));
        QCOMPARE(s.tile->titleLabel()->text(), t().fragmentSettings() + " (" + presetName("standard") + ")");
    }

    // The row follows the stage: once a record that can never be applied is removed, the row shows
    // no preset, and choosing the one it named before is saved again.
    void removedRecordTakesTheChoiceWithIt() {
        Screen s(QStringLiteral("standard"));
        // Saved records carry version 1, as choosingAPresetSavesIt shows; version 2 makes this one
        // unusable.
        QVERIFY(s.store->setString("fragment_outbound_cache", "{\"version\":2}"));
        // This read is not only a check. Finding the unusable record removes it and the stored
        // choice with it, so it has to come before the new row is built.
        QCOMPARE(FragmentConfig(*s.store).readOutboundCache(), std::nullopt);
        auto* tile = new FragmentSelector(s.connection, s.store.get(), s.window.page);
        QCOMPARE(tile->selectedPreset(), std::nullopt);
        QCOMPARE(tile->titleLabel()->text(), t().fragmentSettings());
    }
};

// QTEST_MAIN sets up the application object that the widgets need and runs the slots; the moc
// output follows because the class is defined here.
QTEST_MAIN(TestFragmentSelector)
#include "tst_fragment_selector.moc"
