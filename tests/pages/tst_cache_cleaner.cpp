// The clearing's steps on a real preferences file with the real subscription manager, custom server
// store, server list and icon cache: which keys survive, how the built-in subscription is thinned,
// what the icon step logs, and that a failed step neither stops the later ones nor counts as done.
#undef QT_NO_CAST_FROM_ASCII
#include "cleaner_rig.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/log_capture.h"

#include <QTest>
#include <stdexcept>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// Substring search is case-sensitive and keeps the log's order and repeats. Comparing the result
// with a full list therefore also catches a line that was logged twice.
QStringList matching(const QStringList& entries, const QString& part) {
    QStringList out;
    for (const QString& e : entries)
        if (e.contains(part))
            out << e;
    return out;
}

// Replaces the folder of a file by a plain file of the same name, so nothing can be written there.
bool breakFolderOf(const QString& file) {
    // The folder goes with everything in it, the preferences file included, so after this call
    // only the store's copy in memory is left.
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir(folder).removeRecursively())
        return false;
    QFile blocker(folder);
    // QFile creates the blocker when it opens it, and its destructor closes it on return. True
    // means that the folder is gone and one byte was accepted in its place; callers check this,
    // because with the folder intact the later writes would succeed and prove nothing.
    return blocker.open(QIODevice::WriteOnly) && blocker.write("x") == 1;
}

// Keeps a copy of the preferences file for looking at after the run. When artifactDir() is empty
// nothing is copied, and a failed copy is ignored, so the test result never depends on it.
void writeStore(const CleanerRig& rig, const QString& name) {
    const QString folder = tarnix::testkit::artifactDir();
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // QFile::copy does not overwrite, so a copy left by an earlier run has to go first or it would
    // stay in place.
    QFile::remove(folder + "/" + name);
    QFile::copy(rig.prefs->filePath(), folder + "/" + name);
}

} // namespace

// Each test that needs stored data builds its own CleanerRig. Where a rig and a LogCapture are
// both used, the capture starts after the data is prepared, so lines logged during preparation
// cannot enter the comparisons.
class TestCacheCleaner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The five keys marked false are the ones the settings step must leave alone; the other rows
    // show that the match is on the exact and whole key.
    void clearableKeys_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("clearable");
        QTest::newRow("custom servers") << "custom_servers_v2ray" << false;
        QTest::newRow("subscriptions") << "subscriptions_v2ray" << false;
        QTest::newRow("node pool") << "all_subscription_nodes" << false;
        QTest::newRow("hidden nodes") << "hidden_subscription_nodes" << false;
        QTest::newRow("auto update time") << "last_subscription_auto_update" << false;
        // Near misses of kept keys: one capital letter, one trailing space or a missing ending is
        // enough to make a key clearable. A comparison that ignored case, trimmed or matched
        // prefixes would fail here.
        QTest::newRow("other case") << "Subscriptions_v2ray" << true;
        QTest::newRow("trailing space") << "hidden_subscription_nodes " << true;
        QTest::newRow("prefix only") << "all_subscription" << true;
        QTest::newRow("user update time") << "last_user_subscription_update" << true;
        // "servers" counts as clearable although it exists again after a full run: keySurvival
        // finds it there as "[]".
        QTest::newRow("servers") << "servers" << true;
        QTest::newRow("empty") << "" << true;
    }
    void clearableKeys() {
        QFETCH(QString, key);
        QFETCH(bool, clearable);
        QCOMPARE(isClearablePreferenceKey(key), clearable);
    }

    // Bytes are divided by 1024 and shown with two decimals and no unit. One byte is about 0.00098
    // and shows as 0.00.
    void kilobytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("one and a half") << qint64(1536) << "1.50";
        QTest::newRow("nothing") << qint64(0) << "0.00";
        QTest::newRow("one byte") << qint64(1) << "0.00";
        // 2047 / 1024 is about 1.9995 kilobytes, so rounding gives 2.00 where cutting off the
        // digits would give 1.99.
        QTest::newRow("rounds up") << qint64(2047) << "2.00";
        // The text stays in kilobytes for larger sizes: 1048576 / 1024 gives 1024.00, with no
        // switch to a bigger unit.
        QTest::newRow("megabyte") << qint64(1048576) << "1024.00";
    }
    void kilobytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(kilobytesText(bytes), text);
    }

    // The icon step measures, empties and logs the size; the folder is empty afterwards.
    void iconStep_data() {
        QTest::addColumn<QList<qint64>>("files");
        QTest::addColumn<QString>("logged");
        // Two files of 1024 and 512 bytes make 1536, so the sum over the folder is tested and not
        // just the size of one file.
        QTest::newRow("1536 bytes") << QList<qint64>{1024, 512} << "清理图标缓存完成，释放空间: 1.50 KB";
        // With nothing to delete the step still reports that it finished, with a size of 0.00.
        QTest::newRow("empty folder") << QList<qint64>{} << "清理图标缓存完成，释放空间: 0.00 KB";
    }
    void iconStep() {
        QFETCH(QList<qint64>, files);
        QFETCH(QString, logged);
        CleanerRig rig;
        // Made for both rows, so that the empty row measures a folder that exists and has no files
        // in it.
        QDir().mkpath(rig.iconFolder());
        for (int i = 0; i < files.size(); ++i)
            QVERIFY(rig.putIcon("icon" + QString::number(i) + ".png", files[i]));
        LogCapture log;
        await(CacheCleaner(rig.deps()).clearIconCacheTask());
        // The whole list is compared, so the line must appear exactly once, with its level and its
        // tag.
        QCOMPARE(matching(log.entries(), "清理图标缓存完成"), QStringList{"INFO [SettingsPage] " + logged});
        QVERIFY(rig.iconFiles().isEmpty());
    }

    // Thinning of the two stored lists to the built-in subscription.
    void thinning_data() {
        QTest::addColumn<QString>("pool");          // stored text; empty: key absent
        QTest::addColumn<QString>("subscriptions"); // stored text; empty: key absent
        QTest::addColumn<QStringList>("keptPool");  // ids; empty: key removed
        QTest::addColumn<QStringList>("keptSubscriptions");
        QTest::addColumn<QStringList>("logged");

        // Four records that differ in how they claim to be built-in: by neither id nor flag, by id
        // alone, by flag alone, and by a flag of the wrong type.
        Json userRecord = CleanerRig::record("sub_user", "https://127.0.0.1/u");
        userRecord["isBuiltIn"] = false;
        // The id is enough: this record is kept although its flag says false.
        Json idOnly = CleanerRig::record("built_in_subscription", "https://127.0.0.1/b");
        idOnly["isBuiltIn"] = false;
        Json flagOnly = CleanerRig::record("renamed", "https://127.0.0.1/f");
        flagOnly["isBuiltIn"] = true;
        // The text "true" is not the boolean true, so this record counts as a user subscription
        // and is dropped.
        Json textFlag = CleanerRig::record("text_flag", "https://127.0.0.1/t");
        textFlag["isBuiltIn"] = "true";
        const auto text = [](const Json& j) { return QString::fromStdString(j.dump()); };

        // The pool holds 3 + 7 = 10 nodes. The three that stay keep their order, and both lists
        // log how many were kept and how many were cleared.
        QTest::newRow("3 built-in and 7 user nodes")
            << text(CleanerRig::mixedPool(3, 7))
            << text(Json::array({CleanerRig::builtInRecord(), userRecord}))
            << QStringList{"sub_b0", "sub_b1", "sub_b2"} << QStringList{"built_in_subscription"}
            << QStringList{"INFO [SettingsPage] 保留 3 个内置订阅节点，清理 7 个其他节点",
                           "INFO [SettingsPage] 保留 1 个内置订阅，清理 1 个用户订阅"};
        // Of four records idOnly and flagOnly stay, while textFlag and userRecord go, which gives
        // the 2 and 2 in the second log line.
        QTest::newRow("built-in id with isBuiltIn false, and the flag alone")
            << text(CleanerRig::mixedPool(1, 0))
            << text(Json::array({idOnly, flagOnly, textFlag, userRecord})) << QStringList{"sub_b0"}
            << QStringList{"built_in_subscription", "renamed"}
            << QStringList{"INFO [SettingsPage] 保留 1 个内置订阅节点，清理 0 个其他节点",
                           "INFO [SettingsPage] 保留 2 个内置订阅，清理 2 个用户订阅"};
        // When nothing is left the key itself is removed; an empty list is not stored in its
        // place.
        QTest::newRow("nothing built-in: both removed")
            << text(CleanerRig::mixedPool(0, 4)) << text(Json::array({userRecord})) << QStringList{}
            << QStringList{}
            << QStringList{"INFO [SettingsPage] 保留 0 个内置订阅节点，清理 4 个其他节点",
                           "INFO [SettingsPage] 保留 0 个内置订阅，清理 1 个用户订阅"};
        // The pool text breaks off in the middle, so it cannot be parsed. The subscriptions are
        // valid JSON but an object. Each failure removes its own key and logs one error, and the
        // second list is still handled after the first one failed.
        QTest::newRow("unreadable pool, an object instead of a list")
            << "[{\"subscriptionId\":\"built_in_subscription\"" << text(Json::object({{"id", "x"}}))
            << QStringList{} << QStringList{}
            << QStringList{"ERROR [SettingsPage] 处理订阅节点数据时出错",
                           "ERROR [SettingsPage] 处理订阅数据时出错"};
        // A number, a bare string and a null are counted as three other nodes and dropped without
        // an error. The string "sub_b0" does not pass as a node just because it looks like a kept
        // id. The absent subscriptions log nothing.
        QTest::newRow("entries that are not records")
            << text(Json::array({1, "sub_b0", nullptr})) << QString() << QStringList{} << QStringList{}
            << QStringList{"INFO [SettingsPage] 保留 0 个内置订阅节点，清理 3 个其他节点"};
        QTest::newRow("both absent") << QString() << QString() << QStringList{} << QStringList{}
                                     << QStringList{};
    }
    void thinning() {
        QFETCH(QString, pool);
        QFETCH(QString, subscriptions);
        QFETCH(QStringList, keptPool);
        QFETCH(QStringList, keptSubscriptions);
        QFETCH(QStringList, logged);
        CleanerRig rig;
        if (!pool.isEmpty())
            QVERIFY(rig.prefs->setString(SubscriptionManager::kPoolKey, pool));
        if (!subscriptions.isEmpty())
            QVERIFY(rig.prefs->setString(SubscriptionManager::kSubscriptionsKey, subscriptions));
        // This list must come through unchanged in each row, even where the pool no longer has the
        // node sub_b1 that it names.
        QVERIFY(rig.prefs->setString("hidden_subscription_nodes", "[\"sub_b1\"]"));
        // An ordinary setting, there to show that the same call which thins the two lists also
        // removes the keys that are not kept.
        QVERIFY(rig.prefs->setBool("global_proxy", true));
        LogCapture log;
        await(CacheCleaner(rig.deps()).clearPreferencesKeepBuiltIn());

        // Collects the ids in stored order. An object without an id yields an empty string, so it
        // would show up as a difference instead of being skipped.
        const auto ids = [&](const char* key) {
            QStringList out;
            for (const Json& e : rig.stored(key))
                out << QString::fromStdString(e.value("id", std::string()));
            return out;
        };
        // The ids alone cannot tell a removed key from a stored empty list, so the presence of the
        // key is checked separately.
        QCOMPARE(rig.prefs->contains(SubscriptionManager::kPoolKey), !keptPool.isEmpty());
        QCOMPARE(ids(SubscriptionManager::kPoolKey), keptPool);
        QCOMPARE(rig.prefs->contains(SubscriptionManager::kSubscriptionsKey), !keptSubscriptions.isEmpty());
        QCOMPARE(ids(SubscriptionManager::kSubscriptionsKey), keptSubscriptions);
        QCOMPARE(rig.prefs->getString("hidden_subscription_nodes"), std::optional<QString>("[\"sub_b1\"]"));
        QVERIFY(!rig.prefs->contains("global_proxy"));
        // The trailing space is part of the searched text. Count lines are placed before error
        // lines whatever their order in the log; this hides nothing, since no row expects both
        // kinds.
        QStringList seen = matching(log.entries(), "保留 ");
        seen << matching(log.entries(), "出错");
        QCOMPARE(seen, logged);
    }

    // Every key the program writes, plus unknown ones: afterwards exactly the kept ones.
    void keySurvival() {
        CleanerRig rig;
        // These keys all have to disappear. An unknown key, a key with a date in it and a kept key
        // in other capitals are among them, because clearing goes by what is kept and not by a
        // list of what to delete.
        const QStringList ordinary{"auto_connect",
                                   "current_server",
                                   "filter_domain_blacklist",
                                   "filter_domain_whitelist",
                                   "filter_routing_rules_cache",
                                   "fragment_outbound_cache",
                                   "fragment_selected_preset",
                                   "global_proxy",
                                   "is_user_locale_set",
                                   "selected_locale",
                                   "last_user_subscription_update",
                                   "subscription_update_interval",
                                   "cached_server_group",
                                   "server_group_last_update",
                                   "user_info_cache",
                                   "batch_test_processing_ids",
                                   "saved_version_info",
                                   "last_version_check",
                                   "last_update_prompt",
                                   "ga4_client_id",
                                   "last_analytics_time",
                                   "last_ad_close_time",
                                   "ad_show_history_2026-03-01",
                                   "server_list_filter_types",
                                   "server_list_filter_active",
                                   "some_future_key",
                                   "Subscriptions_v2ray",
                                   "icon_cache"};
        // The same text goes under every key, also where another type is stored elsewhere, as with
        // the boolean global_proxy. Clearing must not depend on the type of the value.
        for (const QString& k : ordinary)
            QVERIFY(rig.prefs->setString(k, "v"));
        // A value other than 0, so that the 0 found afterwards must come from the clearing.
        QVERIFY(rig.prefs->setInt("theme_mode", 2));
        rig.storeCf(Json::array({CleanerRig::cfJson("cf_1")}));
        rig.storeCustoms(Json::array({CleanerRig::customRecord("custom_1")}));
        rig.storePool(CleanerRig::mixedPool(2, 3));
        Json user = CleanerRig::record("sub_user", "https://127.0.0.1/u");
        rig.storeRecords(Json::array({CleanerRig::builtInRecord(), user}));
        QVERIFY(rig.prefs->setString("hidden_subscription_nodes", "[]"));
        QVERIFY(rig.prefs->setString("last_subscription_auto_update", "2026-03-01T10:00:00.000"));

        LogCapture log;
        QVERIFY(await(CacheCleaner(rig.deps()).runCleanupTasks()));
        writeStore(rig, "preferences_after_clearing.json");

        // The first four keys carry prepared data through. The last two are present with the
        // reset's values, "[]" and 0. The custom servers are gone, although the settings step does
        // not clear their key: the reset empties them.
        const QSet<QString> expected{"subscriptions_v2ray",
                                     "all_subscription_nodes",
                                     "hidden_subscription_nodes",
                                     "last_subscription_auto_update",
                                     "servers",
                                     "theme_mode"};
        QCOMPARE(rig.keys(), expected);
        QCOMPARE(rig.prefs->getString("servers"), std::optional<QString>("[]"));
        QCOMPARE(rig.prefs->getInt("theme_mode"), std::optional<int>(0));
        // Two of the five pool nodes and one of the two subscriptions are built-in.
        QCOMPARE(rig.stored(SubscriptionManager::kPoolKey).size(), size_t(2));
        QCOMPARE(rig.stored(SubscriptionManager::kSubscriptionsKey).size(), size_t(1));
        QCOMPARE(rig.prefs->getString("last_subscription_auto_update"),
                 std::optional<QString>("2026-03-01T10:00:00.000"));
        // The list shows the built-in nodes only; nothing is selected; theme and language reset.
        QCOMPARE(rig.ids(), (QStringList{"sub_b0", "sub_b1"}));
        QVERIFY(!rig.connection.selectedServer());
        QCOMPARE(rig.theme.themeMode(), ThemeMode::System);
        QVERIFY(!rig.locale.locale());
        QVERIFY(matching(log.entries(), "任务失败").isEmpty());
        // Each of these steps must report exactly once. The count of deleted user subscriptions is
        // 0 because the thinning has already removed sub_user before the reset looks for it.
        for (const char* line :
             {"已清空所有节点", "已删除 0 个用户订阅", "已刷新订阅节点列表", "已重新加载自定义服务器列表"})
            QCOMPARE(matching(log.entries(), line).size(), 1);
    }

    // The reset alone removes the subscriptions still stored and the selection.
    void resetDeletesRemainingSubscriptions() {
        CleanerRig rig;
        Json user = CleanerRig::record("sub_user", "https://127.0.0.1/u");
        rig.storeRecords(Json::array({CleanerRig::builtInRecord(), user}));
        rig.storePool(CleanerRig::mixedPool(1, 2));
        // The provider has to take in the stored pool first, otherwise the lookup of sub_u0 on the
        // next line would have no node to find.
        await(rig.provider->reloadSubscriptionNodes());
        // Selecting a server also writes current_server, which is checked before the reset so that
        // its absence afterwards means something.
        rig.connection.setCurrentServer(rig.provider->findServerById("sub_u0"));
        QVERIFY(rig.prefs->contains("current_server"));
        LogCapture log;
        await(CacheCleaner(rig.deps()).resetAppState());
        // Here the count is 1, not the 0 of keySurvival, since no thinning ran before and the
        // reset itself finds the user subscription.
        QCOMPARE(matching(log.entries(), "个用户订阅"),
                 QStringList{"INFO [SettingsPage] 已删除 1 个用户订阅"});
        // The one record left is the built-in one; the reset does not empty the whole list.
        QCOMPARE(rig.stored(SubscriptionManager::kSubscriptionsKey).size(), size_t(1));
        QVERIFY(!rig.connection.selectedServer());
        QVERIFY(!rig.prefs->contains("current_server"));
        QCOMPARE(rig.ids(), QStringList{"sub_b0"});
    }

    // A page that has gone before the reset: nothing of the reset happens.
    void resetAfterThePageWent() {
        CleanerRig rig;
        rig.storeCustoms(Json::array({CleanerRig::customRecord("custom_1")}));
        QVERIFY(rig.prefs->setInt("theme_mode", 2));
        // Set before the reset starts. The custom servers and the theme mode are two things a
        // reset would change, so finding both untouched shows that it stopped early.
        rig.shown = false;
        await(CacheCleaner(rig.deps()).resetAppState());
        QVERIFY(rig.prefs->contains(CustomServerStore::kStoreKey));
        QCOMPARE(rig.prefs->getInt("theme_mode"), std::optional<int>(2));
    }

    void guardedTask_data() {
        QTest::addColumn<bool>("throws");
        QTest::newRow("succeeds") << false;
        QTest::newRow("throws") << true;
    }
    void guardedTask() {
        QFETCH(bool, throws);
        LogCapture log;
        // Tells a task that failed from one that was never started, since both could give false.
        bool ran = false;
        // The lambda works on local variables by reference. That holds because await returns only
        // once the guarded task has delivered its result.
        const bool ok = await(CacheCleaner::runGuardedTask(
            [&]() -> QCoro::Task<void> {
                ran = true;
                if (throws)
                    throw std::runtime_error("disk gone");
                // This makes the lambda a coroutine. The exception is then stored in the task and
                // comes out where the task is awaited, not at the call that creates it.
                co_return;
            },
            "清理偏好设置"));
        QVERIFY(ran);
        QCOMPARE(ok, !throws);
        const QStringList failures = matching(log.entries(), "任务失败");
        // Success logs no failure line. A throw logs exactly one, with the description passed in,
        // and the exception's text follows in a separate detail line.
        QCOMPARE(failures,
                 throws ? QStringList{"ERROR [SettingsPage] 任务失败: 清理偏好设置"} : QStringList{});
        if (throws)
            QCOMPARE(matching(log.entries(), "错误详情: disk gone").size(), 1);
    }

    // The store cannot be written any more: the settings step fails, the reset still runs, and the
    // whole clearing does not count as done.
    void failedStepDoesNotStopTheRest() {
        // All data goes in while the folder still exists; once it is blocked, these setup writes
        // would fail too.
        CleanerRig rig;
        rig.storeCustoms(Json::array({CleanerRig::customRecord("custom_1")}));
        QVERIFY(rig.prefs->setBool("global_proxy", true));
        QVERIFY(rig.putIcon("a.png", 2048));
        // Everything the store writes from now on fails: a plain file stands where its folder was.
        QVERIFY(breakFolderOf(rig.prefs->filePath()));

        LogCapture log;
        QVERIFY(!await(CacheCleaner(rig.deps()).runCleanupTasks()));
        const QStringList failures = matching(log.entries(), "任务失败");
        // The two expected failures are looked up one by one, so further failure lines do not
        // break the test. The message prints what was really logged.
        QVERIFY2(failures.contains("ERROR [SettingsPage] 任务失败: 清理偏好设置"),
                 qPrintable(failures.join('\n')));
        QVERIFY2(failures.contains("ERROR [SettingsPage] 任务失败: 重置应用状态"),
                 qPrintable(failures.join('\n')));
        // The steps before ran to their end, and the store in memory kept its values.
        QCOMPARE(matching(log.entries(), "清理图标缓存完成").size(), 1);
        QVERIFY(rig.prefs->getBool("global_proxy").value_or(false));
    }
};

// A class with Q_OBJECT that is defined in a source file needs the moc output included after it,
// or the program does not link.
QTEST_MAIN(TestCacheCleaner)
#include "tst_cache_cleaner.moc"
