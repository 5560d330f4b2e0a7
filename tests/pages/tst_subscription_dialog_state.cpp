/*
 * Exercises the state behind a subscription dialog without any window: URL checks, label texts,
 * saving, clearing, updating and disposal in the middle of work. Most cases set routes on the
 * fixture's service and store records before they build a Dialog, because its constructor loads
 * the stored user subscription. They then edit the state, await the PageOutcome of a save or an
 * update, and compare it with the records, node pool, preferences, request counts and reload
 * count. The time and interval label cases call static functions and need no fixture.
 */
#include "pages/subscription_dialog_state.h"

#include "core/app_localizations.h"
#include "core/subscription_ids.h"
#include "sources/subscription_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// Intervals are plain int milliseconds. Twelve of these hours make the 43200000 that the save
// tests expect in the preferences and on the timer.
constexpr int kHour = SubscriptionDialogState::kHourMs;
const QString kBuiltIn = QString::fromLatin1(kBuiltInSubscriptionId);

// The manager's preference keys are passed in as C strings, while the store's calls and its
// changed signal work with QString.
QString key(const char* k) {
    return QString::fromLatin1(k);
}

// Expected texts are looked up here instead of being spelled out, so rewording a message does not
// break a comparison.
const AppLocalizations& t() {
    return AppLocalizations::current();
}

// The dialog's state over the fixture's manager, with a server-list reload that counts its calls.
struct Dialog {
    // Held by reference, and the state is built on the fixture's manager, prefs and clock. The
    // fixture must therefore be declared before the Dialog, so that it is destroyed after it.
    SubscriptionFixture& f;
    // The reload callback reaches this counter through the captured this pointer, so a Dialog has
    // to stay at the address where it was built.
    int reloads = 0;
    // Declared last so that it is destroyed first, while the counter and the fixture reference its
    // callback may use still exist.
    std::unique_ptr<SubscriptionDialogState> state;

    explicit Dialog(SubscriptionFixture& fixture, const QString& freeListUrl = {})
        : f(fixture) {
        state = std::make_unique<SubscriptionDialogState>(
            *f.manager, *f.prefs, f.clock,
            [this]() -> QCoro::Task<void> {
                // The count goes up as soon as the callback is called, since this coroutine has
                // nothing to wait for.
                ++reloads;
                co_return;
            },
            freeListUrl);
        // Waits for the load, so that a test can read the saved URL, interval and node count right
        // after construction. Anything that should be loaded has to be in the store by then.
        await(state->loadUserSubscription());
    }
    // With this, d-> reaches the dialog state, while d. reaches the helper's own members such as
    // reloads.
    SubscriptionDialogState* operator->() { return state.get(); }
};

// Builds on the fixture's plain record and overrides the two fields the dialog shows. Pass a
// nodeCount that differs from what the service will deliver when a test has to prove that the
// count was refreshed.
Json userRecord(const QString& id, const QString& url, const QDateTime& lastUpdated, int nodeCount = 0) {
    Json r = SubscriptionFixture::record(id, url, QStringLiteral("user"));
    r["lastUpdated"] = isoTime(lastUpdated).toStdString();
    r["nodeCount"] = nodeCount;
    return r;
}

// Marks the record as built in by its flag as well as by its id and type. Tests store it first,
// which makes the user's record the second one.
Json builtInRecord(const QString& url) {
    Json r = SubscriptionFixture::record(kBuiltIn, url, QStringLiteral("built-in"));
    r["isBuiltIn"] = true;
    return r;
}

// Keeps the order of the records. A record without an id yields an empty string, so the list is as
// long as the array and a bad record still shows up in a comparison.
QStringList recordIds(const Json& records) {
    QStringList ids;
    for (const Json& r : records)
        ids << QString::fromStdString(r.value("id", std::string()));
    return ids;
}

} // namespace

// Qt Test runs the private slots as test functions and feeds one named x from the rows of x_data
// where that exists. The class has no fields: whatever a test needs it builds locally, so no state
// passes from one test or row to the next.
class TestSubscriptionDialogState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The error column holds a localization key, not the message itself; validation() translates
    // it before comparing.
    void validation_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("error"); // empty: accepted
        // Empty text has to pass the check because saving it is how a subscription is removed, as
        // clearingTheUrlRemovesTheSubscription shows.
        QTest::newRow("empty removes") << ""
                                       << "";
        QTest::newRow("two urls on two lines") << "https://127.0.0.1/a\nhttps://127.0.0.1/b"
                                               << "onlyOneUrlAllowed";
        // Lines that are empty or hold only spaces do not count as a second URL, so text copied
        // with trailing line breaks is still accepted.
        QTest::newRow("blank lines after the url") << "https://127.0.0.1/a\n\n   \n"
                                                   << "";
        QTest::newRow("ftp") << "ftp://host.example/list"
                             << "onlyHttpHttpsAllowed";
        // There is no colon here, so no scheme can be read and the text is invalid as a whole.
        // Compare the host:port row below, which gets a different error.
        QTest::newRow("host and path without scheme") << "host.example/path"
                                                      << "invalidUrl";
        QTest::newRow("upper-case scheme") << "HTTPS://Host.example/list"
                                           << "";
        QTest::newRow("plain http") << "http://127.0.0.1:8080/list"
                                    << "";
        // A URL scheme may contain letters, digits and dots, so "example.com" before the colon
        // parses as one. The complaint is then about the scheme and not about a malformed URL.
        QTest::newRow("host:port reads as a scheme") << "example.com:8080/x"
                                                     << "onlyHttpHttpsAllowed";
        // The scheme is allowed, but without "//" the rest is a path, which leaves the host empty.
        QTest::newRow("scheme without host") << "https:list.txt"
                                             << "invalidUrl";
    }
    void validation() {
        QFETCH(QString, input);
        QFETCH(QString, error);
        SubscriptionFixture f;
        Dialog d(f);
        // Attached after the Dialog has loaded, so signals sent during the load are not counted.
        QSignalSpy changes(d.state.get(), &SubscriptionDialogState::changed);
        QCOMPARE(d->validateSubscriptionUrl(input), error.isEmpty());
        if (error.isEmpty()) {
            QVERIFY(!d->errorText());
            // An accepted URL changes nothing when no error was showing, so no signal is sent. A
            // refusal sets the error text and signals exactly once.
            QCOMPARE(changes.count(), 0);
        } else {
            // A missing error turns into an empty string here, which makes the comparison fail
            // with a readable message.
            QCOMPARE(d->errorText().value_or(QString()), t().translate(error));
            QCOMPARE(changes.count(), 1);
        }
    }

    // Rows sit next to the points where the unit changes. Units are cut off, not rounded: 90
    // minutes reads as 1 hour.
    void lastUpdated_data() {
        QTest::addColumn<int>("secondsAgo"); // INT_MIN: never updated
        QTest::addColumn<QString>("text");
        QTest::newRow("never") << INT_MIN << t().neverUpdated();
        QTest::newRow("30 s") << 30 << t().justNow();
        // A negative age puts the update ten minutes after now, as can happen when a clock was set
        // back. It reads like a fresh update.
        QTest::newRow("the future") << -600 << t().justNow();
        // 59 * 60 + 59 is 3599 seconds, one second short of an hour, so the text still counts 59
        // minutes.
        QTest::newRow("59 min") << 59 * 60 + 59 << t().nMinutesAgo(59);
        QTest::newRow("90 min") << 90 * 60 << t().nHoursAgo(1);
        // 86399 seconds, one second short of a day, is still given in hours.
        QTest::newRow("23 h 59") << 24 * 3600 - 1 << t().nHoursAgo(23);
        QTest::newRow("6 d") << 6 * 86400 + 3600 << t().nDaysAgo(6);
        // From seven full days on, a date replaces the count: 604800 seconds before 14 March 2025
        // is 7 March.
        QTest::newRow("7 d: the date") << 7 * 86400 << "2025-03-07";
    }
    void lastUpdated() {
        QFETCH(int, secondsAgo);
        QFETCH(QString, text);
        // A fixed now makes the expected date a constant. The function takes the current time as
        // an argument, so no clock has to be replaced.
        const QDateTime now(QDate(2025, 3, 14), QTime(9, 30));
        // INT_MIN has to be caught before the subtraction, since its negation does not fit in an
        // int.
        const std::optional<QDateTime> at =
            secondsAgo == INT_MIN ? std::nullopt : std::optional(now.addSecs(-secondsAgo));
        QCOMPARE(SubscriptionDialogState::lastUpdatedText(at, now), text);
    }

    // Zero means that automatic updating is off; other values are milliseconds.
    void intervalLabels_data() {
        QTest::addColumn<int>("ms");
        QTest::addColumn<QString>("label");
        QTest::newRow("off") << 0 << t().noAutoUpdate();
        QTest::newRow("3 h") << 3 * kHour << t().everyNHours(3);
        QTest::newRow("12 h") << 12 * kHour << t().everyNHours(12);
        // A full day switches the unit, so the label says one day and not 24 hours.
        QTest::newRow("24 h is one day") << 24 * kHour << t().everyNDays(1);
        // 23.5 hours is 84600000 ms. The half hour is dropped, and the value stays below the
        // change to days.
        QTest::newRow("23.5 h") << 23 * kHour + kHour / 2 << t().everyNHours(23);
    }
    void intervalLabels() {
        QFETCH(int, ms);
        QFETCH(QString, label);
        QCOMPARE(SubscriptionDialogState::updateIntervalLabel(ms), label);
    }

    // A stored built-in record does not count as the user's subscription. The field is filled with
    // the free list's URL as a suggestion, while savedUrl stays empty because nothing has been
    // stored for the user.
    void opensWithTheFreeListWhenNoneIsStored() {
        SubscriptionFixture f;
        f.storeRecords(Json::array({builtInRecord(f.url(QStringLiteral("/subnodes.txt")))}));
        Dialog d(f, QStringLiteral("https://127.0.0.1/free.txt"));
        QCOMPARE(d->urlController().text(), QStringLiteral("https://127.0.0.1/free.txt"));
        QVERIFY(!d->savedUrl());
        QVERIFY(d->intervalChoices() == QList<int>({0, 3 * kHour, 12 * kHour, 24 * kHour}));
    }

    // A new URL with a new interval: the list is downloaded, its nodes reach the pool, the interval
    // is stored and its timer runs.
    void saveNewUrlWithInterval() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/free.txt"),
                           FakeResponse::text(200, f.acceptingLinks(3).join(u'\n').toUtf8()));
        // The URL to save comes from the prefilled free list, so this test does not edit the
        // field.
        Dialog d(f, f.url(QStringLiteral("/free.txt")));
        // The choice is only held by the dialog for now; the save below writes it to the
        // preferences and starts the timer.
        d->chooseInterval(12 * kHour);
        const PageOutcome out = await(d->saveSubscription());
        // Closing with true goes together with a changed subscription. A save that touches just
        // the interval closes with an invalid QVariant instead.
        QCOMPARE(*out.closeWith, QVariant(true));
        QCOMPARE(out.toast->text, t().subscriptionAddedWithNodes(3));
        QCOMPARE(out.toast->kind, ToastKind::Success);
        QCOMPARE(f.records().size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(f.records()[0]["url"]), f.url(QStringLiteral("/free.txt")));
        QCOMPARE(f.records()[0]["allowInsecure"].get<bool>(), false);
        QCOMPARE(f.poolValues("id").size(), 3);
        QCOMPARE(f.prefs->getInt(key(SubscriptionManager::kUpdateIntervalKey)), std::optional(43200000));
        QVERIFY(f.prefs->getString(key(SubscriptionManager::kLastUserUpdateKey)));
        QVERIFY(f.manager->isAutoUpdateTimerRunning());
        QCOMPARE(f.manager->autoUpdateTimerInterval(), 43200000);
        QCOMPARE(d.reloads, 1);
        // The save gets its nodes from a single download; adding and then fetching again would
        // make this 2.
        QCOMPARE(f.service.requestCount(QStringLiteral("/free.txt")), 1);
        QVERIFY(d->isIdle());
        f.writeArtifacts();
    }

    // "HTTP://" parses as http: accepted, and stored as an insecure subscription rather than refused.
    void upperCaseHttpIsTreatedAsHttp() {
        SubscriptionFixture f;
        // The plain HTTP listener has to be started before its port can be put into the URL.
        QVERIFY(f.service.startHttp());
        f.service.setRoute(QStringLiteral("/plain.txt"),
                           FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8()));
        Dialog d(f);
        const QString url = QStringLiteral("HTTP://127.0.0.1:") + QString::number(f.service.httpPort()) +
                            QStringLiteral("/plain.txt");
        d->editUrl(url);
        const PageOutcome out = await(d->saveSubscription());
        QCOMPARE(*out.closeWith, QVariant(true));
        QVERIFY(!d->errorText());
        // The flag follows from the scheme of the URL. In saveNewUrlWithInterval the same field is
        // false.
        QCOMPARE(f.records()[0]["allowInsecure"].get<bool>(), true);
        QCOMPARE(f.service.requestCount(QStringLiteral("/plain.txt")), 1);
    }

    // The URL is left as stored and just the interval changes from 0 to 12 hours, so the save must
    // not download anything or reload the server list.
    void saveIntervalOnly() {
        SubscriptionFixture f;
        const QString url = f.url(QStringLiteral("/u.txt"));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), url, f.clock.now().addDays(-1))}));
        Dialog d(f);
        QCOMPARE(d->savedUrl().value_or(QString()), url);
        QCOMPARE(d->selectedInterval(), 0);
        d->chooseInterval(12 * kHour);
        const PageOutcome out = await(d->saveSubscription());
        QVERIFY(out.closes());
        // closeWith is set but holds an invalid QVariant: the dialog closes without a result
        // value.
        QVERIFY(!out.closeWith->isValid());
        QCOMPARE(out.toast->text, t().saved());
        QCOMPARE(f.prefs->getInt(key(SubscriptionManager::kUpdateIntervalKey)), std::optional(43200000));
        QCOMPARE(f.manager->autoUpdateTimerInterval(), 43200000);
        QCOMPARE(f.service.requestCount(), 0);
        QCOMPARE(d.reloads, 0);
    }

    void saveUnchangedClosesWithNothing() {
        SubscriptionFixture f;
        const QString url = f.url(QStringLiteral("/u.txt"));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), url, f.clock.now().addDays(-1))}));
        // Set before the Dialog exists, because the selected interval is read during the load.
        f.prefs->setInt(key(SubscriptionManager::kUpdateIntervalKey), 3 * kHour);
        Dialog d(f);
        QCOMPARE(d->selectedInterval(), 3 * kHour);
        const PageOutcome out = await(d->saveSubscription());
        QVERIFY(out.closes());
        QVERIFY(!out.closeWith->isValid());
        // With neither URL nor interval changed there is nothing to announce, so there is no toast
        // either.
        QVERIFY(!out.toast);
        QCOMPARE(f.service.requestCount(), 0);
    }

    // Starts from a subscription with everything that belongs to it: nodes in the pool, an update
    // time, an interval and a running timer. The test then checks that each of these is gone or
    // reset and that the built-in record stays.
    void clearingTheUrlRemovesTheSubscription() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        const QString url = f.url(QStringLiteral("/u.txt"));
        f.storeRecords(Json::array({builtInRecord(f.url(QStringLiteral("/subnodes.txt"))),
                                    userRecord(QStringLiteral("sub_1"), url, f.clock.now().addDays(-1))}));
        // Fills the pool with two nodes of sub_1, so that the empty pool at the end proves a
        // removal.
        QVERIFY(await(f.manager->updateSubscription(QStringLiteral("sub_1"))).success);
        QCOMPARE(f.poolValues("subscriptionId"),
                 QStringList({QStringLiteral("sub_1"), QStringLiteral("sub_1")}));
        f.prefs->setString(key(SubscriptionManager::kLastUserUpdateKey), isoTime(f.clock.now()));
        f.prefs->setInt(key(SubscriptionManager::kUpdateIntervalKey), 3 * kHour);
        f.manager->startAutoUpdateTimer(3 * kHour);

        Dialog d(f);
        QCOMPARE(d->nodeCount(), 2);
        // Empties the field and also sets the chosen interval from 3 hours back to 0. Nothing is
        // removed until the save.
        d->clear();
        QCOMPARE(d->selectedInterval(), 0);
        const PageOutcome out = await(d->saveSubscription());
        QCOMPARE(*out.closeWith, QVariant(true));
        QCOMPARE(out.toast->text, t().subscriptionDeleted());
        QCOMPARE(recordIds(f.records()), QStringList{kBuiltIn});
        QVERIFY(f.poolValues("id").isEmpty());
        QVERIFY(!f.prefs->contains(key(SubscriptionManager::kLastUserUpdateKey)));
        // The interval is stored as 0 and not deleted, unlike the update time, whose key
        // disappears.
        QCOMPARE(f.prefs->getInt(key(SubscriptionManager::kUpdateIntervalKey)), std::optional(0));
        QVERIFY(!f.manager->isAutoUpdateTimerRunning());
        QCOMPARE(d.reloads, 1);
    }

    // A change the add refuses puts the old subscription and its nodes back.
    void refusedChangeKeepsTheOldSubscription() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        const QString builtInUrl = f.url(QStringLiteral("/subnodes.txt"));
        f.storeRecords(Json::array(
            {builtInRecord(builtInUrl), userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                                   f.clock.now().addDays(-1))}));
        QVERIFY(await(f.manager->updateSubscription(QStringLiteral("sub_1"))).success);
        // Taken after the update has filled in the record and the pool, so the copies hold the
        // state that must survive the refused change.
        const Json recordsBefore = f.records();
        const Json poolBefore = f.pool();

        Dialog d(f);
        d->editUrl(builtInUrl); // the add answers "duplicate"
        const PageOutcome out = await(d->saveSubscription());
        QVERIFY(!out.closes());
        QCOMPARE(d->errorText().value_or(QString()), t().subscriptionAlreadyExists());
        // Comparing the dumped text also catches a different order of records or fields, since
        // ordered_json keeps the order of insertion.
        QCOMPARE(f.records().dump(), recordsBefore.dump());
        QCOMPARE(f.pool().dump(), poolBefore.dump());
        // savedUrl still names the stored subscription, although the field now holds the refused
        // URL.
        QCOMPARE(d->savedUrl().value_or(QString()), f.url(QStringLiteral("/u.txt")));
        QVERIFY(d->isIdle());
        QCOMPARE(d.reloads, 0);
    }

    // A working subscription changed to a URL that delivers no node: the old record and its nodes
    // stay as they were and the dialog shows why it failed instead of a success.
    void failedChangeKeepsTheOldSubscription_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("not found") << 404 << QByteArray() << t().subscriptionNotFound();
        QTest::newRow("html page") << 200
                                   << QByteArrayLiteral(
                                          "<!DOCTYPE html><html><head><title>Wi-Fi</title></head>"
                                          "<body><p>Please sign in to continue.</p></body></html>")
                                   << t().subscriptionNotASubscription();
        // Status 200 with an empty body is a marker: the test fills in a refused link, which it
        // can get only from its own fixture. The 404 row keeps its empty body because the status
        // is checked too.
        QTest::newRow("no reachable node")
            << 200 << QByteArray() << t().translate(i18n::keys::noQualifiedNodes);
    }
    void failedChangeKeepsTheOldSubscription() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        SubscriptionFixture f;
        if (status == 200 && body.isEmpty())
            body = f.refusedLink().toUtf8();
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        f.service.setRoute(QStringLiteral("/new.txt"), FakeResponse::text(status, body));
        const QString oldUrl = f.url(QStringLiteral("/u.txt"));
        f.storeRecords(Json::array({builtInRecord(f.url(QStringLiteral("/subnodes.txt"))),
                                    userRecord(QStringLiteral("sub_1"), oldUrl, f.clock.now().addDays(-1))}));
        QVERIFY(await(f.manager->updateSubscription(QStringLiteral("sub_1"))).success);
        const Json recordsBefore = f.records();
        const Json poolBefore = f.pool();
        // Makes sure there are nodes to lose; two empty pools would also compare equal at the end.
        QCOMPARE(poolBefore.size(), std::size_t(2));

        Dialog d(f);
        d->editUrl(f.url(QStringLiteral("/new.txt")));
        const PageOutcome out = await(d->saveSubscription());
        QVERIFY(!out.closes());
        QVERIFY(out.toast);
        QCOMPARE(out.toast->kind, ToastKind::Failure);
        QCOMPARE(out.toast->text, error);
        QCOMPARE(d->errorText().value_or(QString()), error);
        // Proves that the new URL was really tried, and leaves open how often.
        QVERIFY(f.service.requestCount(QStringLiteral("/new.txt")) >= 1);
        QCOMPARE(f.records().dump(), recordsBefore.dump());
        QCOMPARE(f.pool().dump(), poolBefore.dump());
        QCOMPARE(d->savedUrl().value_or(QString()), oldUrl);
        QVERIFY(d->isIdle());
        f.writeArtifacts();
    }

    // A working subscription changed to another that delivers nodes: at every change of the store,
    // records and pool hold the old subscription whole or the new one whole, never neither.
    void changeSwapsOldForNewInOneWrite() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        f.service.setRoute(
            QStringLiteral("/new.txt"),
            FakeResponse::text(200, f.acceptingLinks(3, QStringLiteral("new")).join(u'\n').toUtf8()));
        f.storeRecords(Json::array({builtInRecord(f.url(QStringLiteral("/subnodes.txt"))),
                                    userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                               f.clock.now().addDays(-1))}));
        QVERIFY(await(f.manager->updateSubscription(QStringLiteral("sub_1"))).success);
        // Filled by the handler below while the save runs and judged afterwards, so that a
        // half-finished step is recorded even if a later write completes it.
        QStringList seen; // "old" or "new" at each change of the two keys
        QObject watcher;
        // Connected after the first update, so the writes of that update are not recorded. The
        // watcher is the connection's context and is destroyed before the list and the fixture
        // that the handler uses.
        QObject::connect(f.prefs.get(), &PreferencesStore::changed, &watcher, [&](const QString& k) {
            if (k != key(SubscriptionManager::kSubscriptionsKey) && k != key(SubscriptionManager::kPoolKey))
                return;
            const QStringList ids = recordIds(f.records());
            const QStringList owners = f.poolValues("subscriptionId");
            // The built-in record was stored first, so the second id is the user's. With any other
            // number of records the id stays empty and the state cannot count as whole.
            const QString user = ids.size() == 2 ? ids[1] : QString();
            const bool old = user == QLatin1String("sub_1");
            // Whole means two records with the built-in one first, and a pool owned entirely by
            // the user's record: two nodes for the old list, three for the new one. A new record
            // over the old pool would give two owners where three are due, and so be reported as
            // neither.
            const bool whole = ids.size() == 2 && ids[0] == kBuiltIn && owners.size() == (old ? 2 : 3) &&
                               owners.count(user) == owners.size();
            seen << (whole ? QString::fromLatin1(old ? "old" : "new")
                           : QStringLiteral("neither: ") + ids.join(u',') + QStringLiteral(" / ") +
                                 owners.join(u','));
        });
        Dialog d(f);
        d->editUrl(f.url(QStringLiteral("/new.txt")));
        const PageOutcome out = await(d->saveSubscription());
        QCOMPARE(*out.closeWith, QVariant(true));
        QCOMPARE(out.toast->text, t().subscriptionAddedWithNodes(3));
        // Without a recorded change the loop below would pass without checking anything.
        QVERIFY(!seen.isEmpty());
        for (const QString& state : seen)
            QVERIFY2(state == QLatin1String("old") || state == QLatin1String("new"), qPrintable(state));
        QCOMPARE(seen.last(), QStringLiteral("new"));
        QCOMPARE(recordIds(f.records()).size(), 2);
        QCOMPARE(QString::fromStdString(f.records()[1]["url"]), f.url(QStringLiteral("/new.txt")));
        QCOMPARE(f.records()[1]["nodeCount"].get<int>(), 3);
    }

    void updateNowRefreshes() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        // The stored count of 5 differs from the 2 links served, so the final count of 2 has to
        // come from the update.
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                               f.clock.now().addSecs(-3600), 5)}));
        Dialog d(f);
        const PageOutcome out = await(d->updateSubscriptionNow());
        QCOMPARE(*out.closeWith, QVariant(true));
        QCOMPARE(out.toast->text, t().subscriptionUpdatedWithNodes(2));
        QCOMPARE(d->nodeCount(), 2);
        // The state was given the fixture's clock, which is why the stored time can be compared
        // exactly.
        QCOMPARE(f.prefs->getString(key(SubscriptionManager::kLastUserUpdateKey)),
                 std::optional(isoTime(f.clock.now())));
        QCOMPARE(d.reloads, 1);
    }

    // Answered by the guard against back-to-back updates: nothing fresh, nothing announced.
    void updateNowRightAfterAnUpdateAnnouncesNothing() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                               f.clock.now().addSecs(-3600))}));
        // Goes through the manager and not the dialog, so the record is fresh while the time of
        // the last user update stays unset, as checked below.
        QVERIFY(await(f.manager->updateSubscription(QStringLiteral("sub_1"))).success);
        // Thirty seconds later the guard still answers for the subscription. Without this earlier
        // update the record would be an hour old and would be downloaded, as in
        // updateNowRefreshes.
        f.clock.advanceMs(30 * 1000);
        Dialog d(f);
        const PageOutcome out = await(d->updateSubscriptionNow());
        QVERIFY(!out.closes());
        QCOMPARE(out.toast->kind, ToastKind::Info);
        QVERIFY(out.toast->text != t().subscriptionUpdatedWithNodes(2));
        QVERIFY(!f.prefs->contains(key(SubscriptionManager::kLastUserUpdateKey)));
        QCOMPARE(d->nodeCount(), 2);
        // The one request belongs to the manager's update above; the dialog's own attempt sent
        // none.
        QCOMPARE(f.service.requestCount(QStringLiteral("/u.txt")), 1);
        QCOMPARE(d.reloads, 0);
    }

    // The download itself works, but no node from it is kept. That counts as a failure for the
    // user, and the node count drops from the stored 3 to 0.
    void updateNowThatKeepsNoNodeSaysSo() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"), FakeResponse::text(200, f.refusedLink().toUtf8()));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                               f.clock.now().addSecs(-3600), 3)}));
        Dialog d(f);
        const PageOutcome out = await(d->updateSubscriptionNow());
        QVERIFY(!out.closes());
        QVERIFY(out.toast);
        QCOMPARE(out.toast->kind, ToastKind::Failure);
        QCOMPARE(out.toast->text, t().translate(i18n::keys::noQualifiedNodes));
        QCOMPARE(d->errorText().value_or(QString()), t().translate(i18n::keys::noQualifiedNodes));
        QCOMPARE(d->nodeCount(), 0);
    }

    void updateNowFailure() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/gone.txt"), FakeResponse::text(404));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/gone.txt")),
                                               f.clock.now().addSecs(-3600))}));
        Dialog d(f);
        const PageOutcome out = await(d->updateSubscriptionNow());
        QVERIFY(!out.closes());
        QCOMPARE(out.toast->kind, ToastKind::Failure);
        QCOMPARE(d->errorText().value_or(QString()), t().subscriptionNotFound());
        // The toast is also kept in the state's result. If there were none, the default request
        // with its own text would be compared and the test would fail.
        QCOMPARE(d->result().value_or(ToastRequest{}).text, t().subscriptionNotFound());
        // A failed update does not remove the subscription it was for.
        QCOMPARE(recordIds(f.records()), QStringList{QStringLiteral("sub_1")});
    }

    // Without a stored subscription, update now adds the entered list and refreshes it in one step.
    void updateNowAddsFirst() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/free.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        Dialog d(f, f.url(QStringLiteral("/free.txt")));
        const PageOutcome out = await(d->updateSubscriptionNow());
        QCOMPARE(*out.closeWith, QVariant(true));
        QCOMPARE(out.toast->text, t().subscriptionUpdatedWithNodes(2));
        QCOMPARE(d->savedUrl().value_or(QString()), f.url(QStringLiteral("/free.txt")));
        QCOMPARE(f.records().size(), std::size_t(1));
        QCOMPARE(f.poolValues("id").size(), 2);
        // Adding and refreshing share one download; a separate refresh after the add would raise
        // this to 2.
        QCOMPARE(f.service.requestCount(QStringLiteral("/free.txt")), 1);
        // The interval choice is not applied on this path.
        QVERIFY(!f.prefs->contains(key(SubscriptionManager::kUpdateIntervalKey)));
    }

    void updateNowWithoutUrl() {
        SubscriptionFixture f;
        Dialog d(f);
        const PageOutcome out = await(d->updateSubscriptionNow());
        QCOMPARE(out.toast->text, t().enterSubscriptionUrl());
        QCOMPARE(out.toast->kind, ToastKind::Refused);
        QCOMPARE(d->errorText().value_or(QString()), t().enterSubscriptionUrl());
        QVERIFY(!d->canUpdateNow());
        // One typed character is enough to remove the error. Editing does not validate, since "h"
        // on its own is no valid URL.
        d->editUrl(QStringLiteral("h"));
        QVERIFY(!d->errorText());
    }

    // While a slow answer is awaited nothing else can start; only the close of the dialog gives it up.
    void busyDialogRefusesEverything() {
        SubscriptionFixture f;
        f.service.setRoute(
            QStringLiteral("/slow.txt"),
            FakeResponse::delayed(1500, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/slow.txt")),
                                               f.clock.now().addSecs(-3600))}));
        f.prefs->setInt(key(SubscriptionManager::kUpdateIntervalKey), 3 * kHour);
        Dialog d(f);
        // Kept without awaiting it, so the test can act while the update is under way.
        auto updating = d->updateSubscriptionNow();
        // Waits until the request has reached the service. From then on the answer is still held
        // back for 1500 ms, which is the time the checks below have to run in.
        QTRY_COMPARE_WITH_TIMEOUT(f.service.requestCount(QStringLiteral("/slow.txt")), 1, 5000);
        QVERIFY(d->isUpdating());
        QVERIFY(!d->isIdle());
        QVERIFY(!d->canUpdateNow());
        const PageOutcome save = await(d->saveSubscription());
        // A refused save returns an empty outcome at once: no closing and no toast, and the
        // running update goes on.
        QVERIFY(!save.closes() && !save.toast);
        d->clear();
        d->chooseInterval(0);
        d->pasteSubscriptionUrl(QStringLiteral("https://127.0.0.1/other"));
        // The calls to clear, choose and paste were all ignored, so the URL and the interval are
        // still the loaded ones.
        QCOMPARE(d->urlController().text(), f.url(QStringLiteral("/slow.txt")));
        QCOMPARE(d->selectedInterval(), 3 * kHour);
        // The update that was started first still ends normally and closes the dialog, so the
        // refused calls did not disturb it.
        const PageOutcome out = await(std::move(updating));
        QVERIFY(out.closes());
        QVERIFY(d->isIdle());
    }

    void dialogGoneMidUpdateShowsNothing() {
        SubscriptionFixture f;
        f.service.setRoute(
            QStringLiteral("/slow.txt"),
            FakeResponse::delayed(300, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/slow.txt")),
                                               f.clock.now().addSecs(-3600))}));
        Dialog d(f);
        auto updating = d->updateSubscriptionNow();
        // Comes well before the delayed answer. The task is still awaited afterwards, so it has
        // ended before the Dialog it works on is destroyed.
        d->dispose();
        const PageOutcome out = await(std::move(updating));
        QVERIFY(!out.toast && !out.closes());
    }

    // The dialog goes just as the new nodes are stored: the download is over, so the change stands,
    // and what belongs to it is still done (the update time, the chosen interval, the server list's
    // reload); only the dialog hears nothing.
    void dialogGoneOnceTheNodesAreStoredCarriesTheChangeThrough_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("save of a new URL") << true;
        QTest::newRow("update now") << false;
    }
    void dialogGoneOnceTheNodesAreStoredCarriesTheChangeThrough() {
        QFETCH(bool, save);
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        f.service.setRoute(QStringLiteral("/new.txt"),
                           FakeResponse::text(200, f.acceptingLinks(3).join(u'\n').toUtf8()));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                               f.clock.now().addDays(-1))}));
        Dialog d(f);
        // The state is the connection's context, so the connection ends with it. The handler runs
        // on a change of the pool, which puts the disposal right after the nodes are stored and
        // before the remaining steps of the save or update.
        QObject::connect(f.prefs.get(), &PreferencesStore::changed, d.state.get(), [&d](const QString& k) {
            if (k == key(SubscriptionManager::kPoolKey))
                d->dispose();
        });
        if (save) {
            d->editUrl(f.url(QStringLiteral("/new.txt")));
            d->chooseInterval(12 * kHour);
        }
        auto running = save ? d->saveSubscription() : d->updateSubscriptionNow();
        const PageOutcome out = await(std::move(running));
        QVERIFY(!d->isShown());
        QVERIFY(!out.toast && !out.closes());
        // Saving the new URL leaves its three nodes, and the update leaves the two of the old one.
        QCOMPARE(int(f.pool().size()), save ? 3 : 2);
        QCOMPARE(d.reloads, 1);
        QCOMPARE(f.prefs->getString(key(SubscriptionManager::kLastUserUpdateKey)), isoTime(f.clock.now()));
        // Just the save path has a new URL and a chosen interval to carry through; update now does
        // not apply the interval.
        if (save) {
            QCOMPARE(QString::fromStdString(f.records()[0].value("url", std::string())),
                     f.url(QStringLiteral("/new.txt")));
            QCOMPARE(f.prefs->getInt(key(SubscriptionManager::kUpdateIntervalKey)),
                     std::optional(12 * kHour));
            QVERIFY(f.manager->isAutoUpdateTimerRunning());
        }
    }

    void paste() {
        SubscriptionFixture f;
        Dialog d(f);
        // Puts an error in place first, so that the two pastes can be told apart by whether it
        // remains.
        d->validateSubscriptionUrl(QStringLiteral("ftp://x"));
        // No text to paste leaves the error as it was; a real text replaces the field and clears
        // it.
        d->pasteSubscriptionUrl(std::nullopt);
        QVERIFY(d->errorText());
        d->pasteSubscriptionUrl(QStringLiteral("https://127.0.0.1/p.txt"));
        QCOMPARE(d->urlController().text(), QStringLiteral("https://127.0.0.1/p.txt"));
        QVERIFY(!d->errorText());
    }
};

// Runs the tests with a QCoreApplication, which gives an event loop for timers and network but
// needs no display. The .moc include after it is required because the Q_OBJECT class is defined in
// a .cpp file.
QTEST_GUILESS_MAIN(TestSubscriptionDialogState)
#include "tst_subscription_dialog_state.moc"
