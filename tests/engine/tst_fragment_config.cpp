// The TLS fragment presets and their store: the preset table, the outbound of each preset, the cache
// record a save writes and the reader that throws away records that can never be applied.
#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "engine/fragment_config.h"
#include "platform/clock.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {

// Both keys are spelled out here instead of being taken from the engine, so a rename there makes
// these tests fail.
const QString kCache = QStringLiteral("fragment_outbound_cache");
const QString kSelected = QStringLiteral("fragment_selected_preset");

// One private store per test. Member order matters: folder is built from dir, store from folder,
// and config works on the store and the clock, so both come before it and are destroyed after it.
// The temporary directory, declared first, goes last.
struct Fixture {
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("data"));
    std::unique_ptr<PreferencesStore> store;
    // Time stands still at this value, so the timestamp in a saved record can be compared exactly;
    // the trailing 123 shows that milliseconds are not rounded away.
    platform::ManualClock clock{QDateTime::fromMSecsSinceEpoch(1767225600123)};
    FragmentConfig config;

    Fixture()
        : store(makeStore(folder))
        , config(*store, &clock) {}

    // Static because it runs in the initialiser list, before the later members exist. The folder
    // is created first, which also gives breakStore() a directory to remove.
    static std::unique_ptr<PreferencesStore> makeStore(const QString& folder) {
        QDir().mkpath(folder);
        return std::make_unique<PreferencesStore>(folder + QStringLiteral("/preferences.json"));
    }
    // From now on every write of the store fails: its folder is a plain file.
    bool breakStore() { return QDir(folder).removeRecursively() && QFile(folder).open(QIODevice::WriteOnly); }
    // Parsing is told not to throw: a missing key or broken text gives a discarded value, whose
    // dump matches no real record, so a test fails on its comparison and not on an exception.
    Json storedRecord() const {
        return Json::parse(store->getString(kCache).value_or(QString()).toStdString(), nullptr, false);
    }
};

// Matches on part of an entry, so a test can leave out the level in front or a tail that varies,
// such as a parser's message.
bool logged(const QStringList& entries, const QString& text) {
    for (const QString& e : entries)
        if (e.contains(text))
            return true;
    return false;
}

} // namespace

// Each test builds its own Fixture, saves or plants values in its store, and then checks three
// things: the answer, the captured log line and the keys left behind. Expected outbounds come from
// fragmentOutboundForPreset(), whose own output is pinned by outboundForPreset(), so a fault there
// shows in that test first. The slots are independent and keep no state in the class.
class TestFragmentConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The picker's order and every row's texts and settings; the "disabled" row swaps its keys.
    void presetTable() {
        // Flattens each preset into one line of text. The disabled preset has no packets, length
        // or interval, so its join ends in three spaces, which trimmed() removes to leave a line
        // ending in "off".
        const QStringList rows = [] {
            QStringList out;
            for (const FragmentPreset& p : fragmentPresets())
                out << QStringList{QLatin1String(p.id),
                                   QLatin1String(p.name),
                                   QLatin1String(p.description),
                                   p.enabled ? QStringLiteral("on") : QStringLiteral("off"),
                                   QLatin1String(p.packets),
                                   QLatin1String(p.length),
                                   QLatin1String(p.interval)}
                           .join(u' ')
                           .trimmed();
            return out;
        }();
        // Comparing the whole list also catches a preset that is added, missing or moved, not just
        // a changed field.
        QCOMPARE(
            rows,
            (QStringList{
                QStringLiteral("disabled fragmentDisabledDesc fragmentDisabled off"),
                QStringLiteral("standard fragmentStandard fragmentStandardDesc on tlshello 100-200 10-20"),
                QStringLiteral(
                    "aggressive fragmentAggressive fragmentAggressiveDesc on tlshello 50-100 5-10"),
                QStringLiteral("severe fragmentSevere fragmentSevereDesc on tlshello 1-5 1-5"),
                QStringLiteral("tcp_mode fragmentTcpMode fragmentTcpModeDesc on 1-1 100-200 10-20"),
            }));
    }

    void outboundForPreset_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("outbound"); // empty: none
        // The expected JSON is written by hand with "tag" first. The outbound keeps its keys in
        // insertion order, so the text comparison fails on reordered keys as well as on wrong
        // values.
        auto outbound = [](const char* packets, const char* length, const char* interval) {
            return QStringLiteral(
                       "{\"tag\":\"fragment\",\"protocol\":\"freedom\",\"settings\":{\"domainStrategy\":"
                       "\"AsIs\",\"fragment\":{\"packets\":\"%1\",\"length\":\"%2\",\"interval\":\"%3\"}},"
                       "\"streamSettings\":{\"sockopt\":{\"tcpNoDelay\":true}}}")
                .arg(QLatin1String(packets), QLatin1String(length), QLatin1String(interval));
        };
        QTest::newRow("standard") << "standard" << outbound("tlshello", "100-200", "10-20");
        QTest::newRow("aggressive") << "aggressive" << outbound("tlshello", "50-100", "5-10");
        QTest::newRow("severe") << "severe" << outbound("tlshello", "1-5", "1-5");
        QTest::newRow("tcp_mode") << "tcp_mode" << outbound("1-1", "100-200", "10-20");
        // A known id without an outbound gives the same answer as an unknown one. Callers that
        // must tell them apart need another check: savePreset() accepts "disabled" but refuses
        // "turbo".
        QTest::newRow("disabled") << "disabled" << QString();
        QTest::newRow("unknown") << "fast" << QString();
        // Ids match exactly; case is not folded.
        QTest::newRow("wrong case") << "Standard" << QString();
    }
    void outboundForPreset() {
        QFETCH(QString, id);
        QFETCH(QString, outbound);
        const auto got = fragmentOutboundForPreset(id);
        // No outbound becomes an empty string, which equals the empty column of the last three
        // rows.
        QCOMPARE(got ? QString::fromStdString(got->dump()) : QString(), outbound);
    }

    // presetDisplayName() hands back a key it does not handle, so a text equal to its key means
    // that a preset's name or description has no display text.
    void displayNames() {
        const AppLocalizations en =
            AppLocalizations::load(LocaleId{QStringLiteral("en"), QStringLiteral("US")});
        for (const FragmentPreset& p : fragmentPresets()) {
            for (const char* key : {p.name, p.description}) {
                const QString text = presetDisplayName(en, QLatin1String(key));
                QVERIFY2(!text.isEmpty() && text != QLatin1String(key), key);
            }
        }
        // This key is handled too, although no row of the preset table uses it.
        QCOMPARE(presetDisplayName(en, QStringLiteral("fragmentSettings")),
                 en.translate(u"fragmentSettings"));
        // Not one of the fragment keys: shown as it is, even when it is a known key.
        QCOMPARE(presetDisplayName(en, QStringLiteral("save")), QStringLiteral("save"));
    }

    // Covers a plain preset, the one whose outbound is null, and the one that differs in its
    // packets setting.
    void saveWritesRecordThenId_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("standard") << "standard";
        QTest::newRow("disabled") << "disabled";
        QTest::newRow("tcp_mode") << "tcp_mode";
    }
    void saveWritesRecordThenId() {
        QFETCH(QString, id);
        Fixture f;
        QStringList order;
        // Connected before the save, so the list holds every key the save announces, in order.
        connect(f.store.get(), &PreferencesStore::changed, this,
                [&order](const QString& key) { order << key; });
        QVERIFY(f.config.savePreset(id));
        // The record has to be stored before the id that refers to it. Comparing the full list
        // also proves that each key changed exactly once.
        QCOMPARE(order, (QStringList{kCache, kSelected}));
        const auto outbound = fragmentOutboundForPreset(id);
        // For "disabled" the outbound is an explicit null, not a missing key; the reader takes
        // that form as switched off. The dumps are compared, so key order counts here as well.
        const Json expected = {{"version", 1},
                               {"preset", id.toStdString()},
                               {"outbound", outbound ? *outbound : Json()},
                               {"timestamp", 1767225600123}};
        QCOMPARE(QString::fromStdString(f.storedRecord().dump()), QString::fromStdString(expected.dump()));
        QCOMPARE(f.config.readSelectedPreset(), std::optional<QString>(id));
        // What a later run reads from the file.
        PreferencesStore reopened(f.store->filePath());
        // A second store on the same path sees only what reached the disk, so the save must have
        // been written by the time savePreset() returned.
        QCOMPARE(reopened.getString(kSelected), std::optional<QString>(id));
        QCOMPARE(reopened.getString(kCache), f.store->getString(kCache));
    }

    void saveRefusesUnknownIdAndKeepsThePrevious() {
        Fixture f;
        // A valid choice comes first, so that "unchanged" can be told apart from "never stored".
        QVERIFY(f.config.savePreset(QStringLiteral("severe")));
        const auto before = f.store->getString(kCache);
        testkit::LogCapture capture;
        QVERIFY(!f.config.savePreset(QStringLiteral("turbo")));
        QVERIFY(logged(capture.entries(),
                       QStringLiteral("ERROR [FragmentConfig] 尝试保存无效的Fragment预设: turbo")));
        QCOMPARE(f.store->getString(kCache), before);
        QCOMPARE(f.config.readSelectedPreset(), std::optional<QString>(QStringLiteral("severe")));
    }

    void saveThatCannotWriteAnswersFalse() {
        Fixture f;
        QVERIFY(f.config.savePreset(QStringLiteral("standard")));
        const auto before = f.store->getString(kCache);
        // Broken only after the first save, which needs a working folder and supplies the values
        // that must survive.
        QVERIFY(f.breakStore());
        testkit::LogCapture capture;
        QVERIFY(!f.config.savePreset(QStringLiteral("aggressive")));
        QVERIFY(logged(capture.entries(), QStringLiteral("ERROR [FragmentConfig] 保存Fragment配置失败")));
        // The file is gone by now, so this answer comes from memory: a failed write must not leave
        // the new record or id there.
        QCOMPARE(f.store->getString(kCache), before);
        QCOMPARE(f.config.readSelectedPreset(), std::optional<QString>(QStringLiteral("standard")));
    }

    void readSelectedPreset() {
        Fixture f;
        QCOMPARE(f.config.readSelectedPreset(), std::nullopt);
        // A number under a text key counts as a read failure and is logged, but the caller gets
        // the same empty answer as when nothing was stored.
        QVERIFY(f.store->setInt(kSelected, 3));
        testkit::LogCapture capture;
        QCOMPARE(f.config.readSelectedPreset(), std::nullopt);
        QVERIFY(logged(capture.entries(), QStringLiteral("ERROR [FragmentConfig] 读取Fragment预设失败")));
    }

    // What the reader answers for each stored record, what it logs, and which keys survive. A record
    // that can never be applied goes, and the chosen id with it, so the tile never shows a preset
    // that is not in effect and choosing it again is not skipped as already chosen.
    void readOutboundCache_data() {
        QTest::addColumn<QString>("record"); // null: no cache key
        QTest::addColumn<bool>("applied");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<bool>("keysKept");
        const QString outbound = QString::fromStdString(fragmentOutboundForPreset(u"standard")->dump());
        QTest::newRow("absent") << QString() << false
                                << QStringLiteral("INFO [FragmentConfig] 未找到Fragment缓存，跳过应用")
                                << true;
        // Empty but not null, so the key really is stored. The reader treats it like an absent
        // record and does not clean it up.
        QTest::newRow("empty text") << QStringLiteral("") << false
                                    << QStringLiteral("INFO [FragmentConfig] 未找到Fragment缓存，跳过应用")
                                    << true;
        // A timestamp of 5 lies far before the fixture's clock, yet the record applies: its age
        // plays no part.
        QTest::newRow("valid") << QStringLiteral("{\"version\":1,\"preset\":\"standard\",\"outbound\":%1,"
                                                 "\"timestamp\":5}")
                                      .arg(outbound)
                               << true << QStringLiteral("INFO [FragmentConfig] 成功加载Fragment缓存配置")
                               << true;
        QTest::newRow("disabled") << QStringLiteral(
                                         "{\"version\":1,\"preset\":\"disabled\",\"outbound\":null}")
                                  << false << QStringLiteral("INFO [FragmentConfig] Fragment已禁用，跳过应用")
                                  << true;
        // Only the fixed start of the message is expected, because the parser's error text follows
        // it.
        QTest::newRow("corrupt text")
            << QStringLiteral("{\"version\":1,\"outb") << false
            << QStringLiteral("WARN [FragmentConfig] Fragment缓存损坏，已自动清理: ") << false;
        QTest::newRow("not an object")
            << QStringLiteral("[1,2]") << false
            << QStringLiteral("Fragment缓存损坏，已自动清理: Cache data is not a Map") << false;
        // The outbound itself is valid here; the version alone is enough to discard the record.
        QTest::newRow("version 2")
            << QStringLiteral("{\"version\":2,\"preset\":\"standard\",\"outbound\":%1}").arg(outbound)
            << false
            << QStringLiteral("WARN [FragmentConfig] Fragment缓存版本不匹配（当前: 2, 需要: "
                              "1），已清理旧缓存")
            << false;
        QTest::newRow("version missing")
            << QStringLiteral("{\"preset\":\"standard\",\"outbound\":%1}").arg(outbound) << false
            << QStringLiteral("Fragment缓存版本不匹配（当前: null, 需要: 1）") << false;
        // Only an object or null is accepted as an outbound; even an empty list is an error and
        // not another way to say "disabled".
        QTest::newRow("outbound a list")
            << QStringLiteral("{\"version\":1,\"outbound\":[]}") << false
            << QStringLiteral("ERROR [FragmentConfig] Fragment缓存outbound格式错误") << false;
        QTest::newRow("outbound a text") << QStringLiteral("{\"version\":1,\"outbound\":\"fragment\"}")
                                         << false << QStringLiteral("Fragment缓存outbound格式错误") << false;
        // Not a whole number: reported, and the record stays for the user to save again.
        QTest::newRow("version as text")
            << QStringLiteral("{\"version\":\"1\",\"outbound\":%1}").arg(outbound) << false
            << QStringLiteral("ERROR [FragmentConfig] 读取Fragment缓存失败") << true;
    }
    void readOutboundCache() {
        QFETCH(QString, record);
        QFETCH(bool, applied);
        QFETCH(QString, logLine);
        QFETCH(bool, keysKept);
        Fixture f;
        // Every row starts with a chosen id, so its removal together with a bad record can be
        // seen.
        QVERIFY(f.store->setString(kSelected, QStringLiteral("standard")));
        // Tests for null, not for empty, or the "empty text" row would store nothing and repeat
        // "absent".
        if (!record.isNull())
            QVERIFY(f.store->setString(kCache, record));
        testkit::LogCapture capture;
        const auto got = f.config.readOutboundCache();
        QVERIFY2(logged(capture.entries(), logLine), qPrintable(capture.entries().join(u'\n')));
        QCOMPARE(got.has_value(), applied);
        if (applied)
            QCOMPARE(QString::fromStdString(got->dump()),
                     QString::fromStdString(fragmentOutboundForPreset(u"standard")->dump()));
        // The "absent" row keeps its keys but never had a record: true && false expects no cache
        // key, while the chosen id must still be there.
        QCOMPARE(f.store->contains(kCache), keysKept && !record.isNull());
        QCOMPARE(f.store->contains(kSelected), keysKept);
        // The removal is in the file too.
        PreferencesStore reopened(f.store->filePath());
        QCOMPARE(reopened.contains(kSelected), keysKept);
    }

    // Like the version stored as text, this is a failed read and not a corrupt record, so the key
    // stays.
    void cacheStoredAsAnotherType() {
        Fixture f;
        QVERIFY(f.store->setInt(kCache, 1));
        testkit::LogCapture capture;
        QCOMPARE(f.config.readOutboundCache(), std::nullopt);
        QVERIFY(logged(capture.entries(), QStringLiteral("ERROR [FragmentConfig] 读取Fragment缓存失败")));
        QVERIFY(f.store->contains(kCache));
    }
};

// Runs the slots under a QCoreApplication, without a GUI. The moc include below is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFragmentConfig)
#include "tst_fragment_config.moc"
