// Opening a stored node on the edit page and saving without touching anything keeps the node as it
// was: the link may be spelled anew, the configuration built from it may not change.
#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "nodes/custom_server_store.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"
#include "pages/server_form_model.h"
#include "platform/clock.h"
#include "support/await.h"
#include "support/golden_links.h"
#include "support/node_config_compare.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// Member order matters: store is built from prefs, clock and ids, and ids from clock, so these
// must be declared first. Destruction runs in reverse, so the temporary directory goes last, after
// everything using a path inside it.
struct Store {
    QTemporaryDir dir;
    platform::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(10, 20, 30))};
    NodeIdGenerator ids{clock, [] { return 4242; }};
    PreferencesStore prefs{dir.filePath(QStringLiteral("preferences.json"))};
    CustomServerStore store{prefs, nullptr, clock, ids};

    // Reads the JSON text straight from the preferences instead of asking the store, so the test
    // sees what was really written. A missing key yields an empty array, which then fails the size
    // check instead of crashing the parse.
    Json records() const {
        const auto text = prefs.getString(QString::fromLatin1(CustomServerStore::kStoreKey));
        return text ? Json::parse(text->toStdString()) : Json::array();
    }
};

} // namespace

class TestServerFormUnchangedEdit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
    }

    void saveWithoutChangesKeepsTheNode_data() {
        QTest::addColumn<QString>("link");
        for (const GoldenLink& g : goldenLinks()) {
            // Only what the store accepts can be opened for an edit.
            try {
                // A non-empty validation result means rejection. Links that throw while being
                // parsed or validated are skipped as well, so neither kind gets a row.
                if (!validateShareLink(*parseShareLink(g.link)).isEmpty())
                    continue;
            } catch (const std::exception&) {
                continue;
            }
            QTest::newRow(g.name) << g.link;
        }
    }
    void saveWithoutChangesKeepsTheNode() {
        QFETCH(QString, link);
        Store s;
        const ServerSaveResult saved = await(s.store.saveCustomServer(QStringLiteral("old"), link));
        QVERIFY2(saved.success && saved.server, qPrintable(saved.error + QLatin1Char(' ') + saved.message));
        // Copied from the first save's result, before the page runs, as the baseline for the
        // comparison.
        const Json before = (*saved.server)["v2rayConfig"];

        ServerPageArguments a;
        a.nodeId = QString::fromStdString((*saved.server)["id"].get<std::string>());
        a.shareLink = link;
        a.name = QStringLiteral("old");
        ServerFormModel page(a, s.store, nullptr);
        // Must come before saveForm(); no field is changed between the two calls.
        page.initFromArguments();
        const PageOutcome out = await(page.saveForm());
        QVERIFY(out.toast);
        QCOMPARE(out.toast->text, AppLocalizations::current().saved());

        const Json records = s.records();
        // One record shows that the edit replaced the node; a save that added a second one would
        // give 2.
        QCOMPARE(int(records.size()), 1);
        const Json after = records[0]["v2rayConfig"];
        // The rewritten link is only printed on failure, never compared.
        const std::string shown = records[0]["shareLink"].get<std::string>() +
                                  "\nbefore: " + proxyOutboundText(before) +
                                  "\nafter:  " + proxyOutboundText(after);
        QVERIFY2(sameNodeConfig(before, after), shown.c_str());
    }
};

QTEST_GUILESS_MAIN(TestServerFormUnchangedEdit)
#include "tst_server_form_unchanged_edit.moc"
