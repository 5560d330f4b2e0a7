// The fragment row while a real connection is up (a core through the shim and a v2ray peer): greyed,
// and a tap only says to disconnect first; once disconnected the picker opens again.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "pages/fragment_selector.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/ui_utils.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using namespace tarnix::testkit;
using tarnix::fakes::OverlayWindow;
using tarnix::fakes::ScriptedDialogService;

// A single slot takes one window and one tile through three states in order: not connected,
// connected, disconnected again. Each stage relies on the one before, so the last tap proves that
// the same tile recovers, not that a new one works.
class TestFragmentSelectorE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tapWhileConnectedOnlyWarns() {
        const nlohmann::ordered_json templ = await(ConfigTemplate::load());
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.list.nodes = {rig.customNode(templ)};
        OverlayWindow window;
        // With no slide time the sheet has no opening animation to wait for.
        window.host->setTimings({.sheetSlide = std::chrono::milliseconds(0)});
        auto* column = new QVBoxLayout(window.page);
        auto* tile = new FragmentSelector(*rig.provider, &rig.store, window.page);
        column->addWidget(tile);
        column->addStretch(1);
        QVERIFY(window.show());
        // The baseline: without it, a tile that is always greyed would pass the connected stage.
        QVERIFY(!tile->isGreyed());

        QVERIFY(await(rig.provider->connect()));
        QTRY_VERIFY(tile->isGreyed());
        const QString dir = tarnix::testkit::artifactDir();
        if (!dir.isEmpty())
            window.window.grab().save(dir + "/fragment_tile_connected.png");
        {
            // The scripted service lives only in this block, so the final tap opens a real sheet
            // in the window's host instead of being recorded as a request.
            ScriptedDialogService dialogs;
            QSignalSpy writes(&rig.store, &PreferencesStore::changed);
            QTest::mouseClick(tile, Qt::LeftButton);
            QTRY_COMPARE(dialogs.requestsOf("toast").size(), 1);
            QCOMPARE(dialogs.requestsOf("toast")[0].message,
                     AppLocalizations::current().disconnectVpnFirst());
            QCOMPARE(dialogs.requestsOf("toast")[0].color, std::optional<QColor>(kWarningOrange));
            // Something that must not happen can't be waited for, so a late sheet or preference
            // write gets 100 ms to show up before the three checks.
            QTest::qWait(100);
            QVERIFY(!window.host->topLayer().isOpen());
            QVERIFY(dialogs.requestsOf("sheet").isEmpty());
            QCOMPARE(writes.size(), 0);
        }

        await(rig.provider->disconnect());
        QTRY_VERIFY(!tile->isGreyed());
        QTest::mouseClick(tile, Qt::LeftButton);
        QTRY_VERIFY(window.host->topLayer().isOpen());
        QVERIFY(qobject_cast<FragmentPickerSheet*>(window.host->topLayer().content()));
    }
};

QTEST_MAIN(TestFragmentSelectorE2e)
#include "tst_fragment_selector_e2e.moc"
