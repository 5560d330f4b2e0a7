// The subscription dialog in a real window over the fake HTTPS service: a URL saved by clicks is
// downloaded, its nodes reach the server list and its interval is stored; a slow answer keeps every
// control but the close disabled, and the close or Esc give a held download up; pictures in both
// themes.
#include "pages/subscription_dialog.h"

#include "core/app_localizations.h"
#include "core/subscription_ids.h"
#include "nodes/batch_import.h"
#include "pages/page_window.h"
#include "sources/server_provider.h"
#include "sources/subscription_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "ui/field_decoration.h"
#include "ui/overlay_host.h"
#include "ui/page_stack.h"
#include "ui/theme.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// Milliseconds in an int: the longest interval used here, 24 * kHour, is 86,400,000 and fits
// easily.
constexpr int kHour = SubscriptionDialogState::kHourMs;

// Searches all descendants by object name and type, and gives null when either does not match. The
// object names are therefore a contract between the dialog and these tests.
template <typename W> W* child(QWidget* in, const char* name) {
    return in->findChild<W*>(QString::fromLatin1(name));
}

// The decorated field around an editor.
DecoratedField* fieldOf(QWidget* editor) {
    // The walk starts at the parent, so the editor itself is never the answer. A null editor, or
    // one with no decorated ancestor, ends in null.
    QWidget* field = editor ? editor->parentWidget() : nullptr;
    while (field && !qobject_cast<DecoratedField*>(field))
        field = field->parentWidget();
    return qobject_cast<DecoratedField*>(field);
}

// The dialog's own result line, as the user reads it; empty while it shows none.
QString resultShown(SubscriptionDialog* dialog) {
    // Empty stands for three cases alike: a part is missing, the box is hidden (or an ancestor of
    // it is), or the text itself is empty. A comparison with a real message fails in each of them.
    auto* box = dialog->findChild<QWidget*>(QStringLiteral("resultBox"));
    auto* text = dialog->findChild<QLabel*>(QStringLiteral("resultText"));
    return box && text && box->isVisible() ? text->text() : QString();
}

// The toast on screen, or nothing.
QString toastShown(OverlayHost* host) {
    // A toast widget of another type also reads as empty, because the cast gives null for it.
    auto* toast = qobject_cast<ToastView*>(host->toast());
    return toast ? toast->message() : QString();
}

// Waits for the dialog's operation to end, then closes it by its close button: what it answers.
QVariant closeOnceIdle(SubscriptionDialog* dialog, QCoro::Task<QVariant> result, int timeoutMs) {
    // The pointer turns null if the dialog is deleted during the wait. The lambda then stops
    // waiting, and the second check below keeps the dead dialog from being touched.
    QPointer<SubscriptionDialog> open(dialog);
    // The text returned here equals neither QVariant(true) nor QVariant(), the two answers callers
    // compare with, so their QCOMPARE fails and prints the reason.
    if (!QTest::qWaitFor([&] { return !open || open->state().isIdle(); }, timeoutMs) || !open)
        return QStringLiteral("the dialog did not stay open and idle");
    // Clicking only once idle matters: the same button during a download gives the operation up,
    // and the answer would then be the empty one.
    QTest::mouseClick(dialog->findChild<QAbstractButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
    return await(std::move(result), std::chrono::milliseconds(10000));
}

// A dialog shown over a page, its URL field showing the stored subscription.
struct ShownDialog {
    // Members are destroyed in reverse order, so the pending task goes before the window that
    // shows the dialog. The tests declare the fixture before this struct, so it outlives both.
    PageWindow w;
    SubscriptionDialog* dialog = nullptr;
    QPlainTextEdit* url = nullptr;
    // Optional because there is no task until show() has run. Tests move it out once, to await the
    // answer.
    std::optional<QCoro::Task<QVariant>> result;

    // Reports failure by its return value, since QVERIFY can only leave a void function; callers
    // wrap the call in QVERIFY.
    bool show(SubscriptionFixture& f, ServerProvider* servers, const QString& stored) {
        if (!w.show())
            return false;
        dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, servers);
        result.emplace(SubscriptionDialog::show(w.stack, dialog));
        url = child<QPlainTextEdit>(dialog, "urlInput");
        // The stored URL may reach the field after the dialog appears. Waiting for the exact text
        // keeps a test from typing into a field that is still to be filled.
        return url && QTest::qWaitFor([&] { return url->toPlainText() == stored; }, 5000);
    }
};

// Builds on the fixture's record and replaces only its time, written as ISO text, so that each
// test chooses how old the last update is.
Json userRecord(const QString& id, const QString& url, const QDateTime& lastUpdated) {
    Json r = SubscriptionFixture::record(id, url, QStringLiteral("user"));
    r["lastUpdated"] = isoTime(lastUpdated).toStdString();
    return r;
}

// The user's subscription "sub_1" at /u.txt, downloaded now with its two working nodes.
bool subscribeToTwoNodes(SubscriptionFixture& f) {
    // The route has to exist before the update below asks for it. Both links point at accepting
    // servers, so both nodes count as working.
    f.service.setRoute(QStringLiteral("/u.txt"),
                       FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
    f.storeRecords(Json::array(
        {userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")), f.clock.now().addDays(-1))}));
    // Goes straight through the manager with no dialog, and waits until the download is over.
    // Callers must check the result, as their later node counts of 2 rest on it.
    return await(f.manager->updateSubscription(QStringLiteral("sub_1"))).success;
}

} // namespace

// Each test slot builds its own fixture, then the provider if it needs one, then the window. That
// order matters: the provider and the dialog refer to the fixture's objects, and locals are
// destroyed in reverse. No state passes from one test to the next, so they can run singly. A slot
// ending in _data supplies the rows for the test of the same name.
class TestSubscriptionDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Saving a URL by clicks: the fake service logs the download, "subscriptions_v2ray" and
    // "subscription_update_interval" are written, the nodes reach the server list, the timer runs.
    void savedByClicks() {
        SubscriptionFixture f;
        // Three links here are the source of the 3 in the result line and of the three nodes
        // expected in the server list.
        f.service.setRoute(QStringLiteral("/free.txt"),
                           FakeResponse::text(200, f.acceptingLinks(3).join(u'\n').toUtf8()));
        ServerProvider servers(*f.prefs, *f.customs, *f.manager);
        PageWindow w;
        QVERIFY(w.show());
        // The last argument prefills the URL field, which is how a dialog without a stored
        // subscription still has something to save.
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, &servers,
                                              f.url(QStringLiteral("/free.txt")));
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QTRY_VERIFY(w.host->layerNamed(QStringLiteral("subscriptionDialog")).isOpen());
        QPlainTextEdit* url = child<QPlainTextEdit>(dialog, "urlInput");
        QTRY_COMPARE(url->toPlainText(), f.url(QStringLiteral("/free.txt")));
        QVERIFY(chooseByKeys(child<QComboBox>(dialog, "intervalSelect"), 12 * kHour));
        // Checked before saving, so that a key choice that missed its item is not mistaken for an
        // interval that was stored wrongly.
        QCOMPARE(dialog->state().selectedInterval(), 12 * kHour);
        QTest::mouseClick(child<QAbstractButton>(dialog, "saveButton"), Qt::LeftButton);
        // The long wait spans the whole operation, from download to added nodes. The result line
        // is the sign that it succeeded.
        QTRY_COMPARE_WITH_TIMEOUT(resultShown(dialog),
                                  AppLocalizations::current().subscriptionAddedWithNodes(3), 30000);
        QTRY_VERIFY(w.host->toast());
        // Success leaves the dialog open with its result; the answer comes only with the close. It
        // is true here, against an invalid QVariant when nothing was changed.
        const QVariant closed = closeOnceIdle(dialog, std::move(result), 30000);
        QCOMPARE(closed, QVariant(true));

        QCOMPARE(f.service.requestCount(QStringLiteral("/free.txt")), 1);
        QCOMPARE(f.records().size(), std::size_t(1));
        // The interval is stored in milliseconds: 12 * 3,600,000 = 43,200,000. Comparing with an
        // optional makes a missing key fail as well as a wrong number.
        QCOMPARE(f.prefs->getInt(QString::fromLatin1(SubscriptionManager::kUpdateIntervalKey)),
                 std::optional(43200000));
        QVERIFY(f.manager->isAutoUpdateTimerRunning());
        QCOMPARE(int(servers.subscriptionNodes().size()), 3);
        f.writeArtifacts();
    }

    // A working subscription changed by typing to a URL that delivers nothing: the dialog stays
    // open with the failure under the URL and a red toast, and the server list keeps the old nodes.
    void failedChangeShowsTheFailureAndKeepsTheNodes_data() {
        // Column names and types must match the QFETCH lines of the test, or the fetch fails at
        // run time.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("why");
        const AppLocalizations& t = AppLocalizations::current();
        QTest::newRow("not found") << 404 << QByteArray() << t.subscriptionNotFound();
        // This row and the next both answer 200, so the body alone decides: a web page and plain
        // words without links get different messages.
        QTest::newRow("html page") << 200 << QByteArrayLiteral("<html><body>Sign in first</body></html>")
                                   << t.subscriptionNotASubscription();
        QTest::newRow("no usable links")
            << 200 << QByteArrayLiteral("just some words\nand more words") << t.subscriptionNoUsableLinks();
        QTest::newRow("server error") << 503 << QByteArray() << t.subscriptionServerRefused(503);
    }
    void failedChangeShowsTheFailureAndKeepsTheNodes() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, why);
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/typo.txt"), FakeResponse::text(status, body));
        QVERIFY(subscribeToTwoNodes(f));
        ServerProvider servers(*f.prefs, *f.customs, *f.manager);
        // The list is loaded and counted before the change, so that the 2 nodes found at the end
        // are known to be the old ones.
        await(servers.reloadSubscriptionNodes());
        QCOMPARE(int(servers.subscriptionNodes().size()), 2);
        // Taken after the first download, so the time written by that download is part of what
        // must stay unchanged.
        const Json recordsBefore = f.records();

        ShownDialog shown;
        QVERIFY(shown.show(f, &servers, f.url(QStringLiteral("/u.txt"))));
        PageWindow& w = shown.w;
        SubscriptionDialog* dialog = shown.dialog;
        QPlainTextEdit* url = shown.url;
        url->setFocus();
        url->selectAll();
        // The first key replaces the selected text, so the old URL is gone without a separate
        // delete. The comparison below proves that the editor took every character.
        QTest::keyClicks(url, f.url(QStringLiteral("/typo.txt")));
        QCOMPARE(url->toPlainText(), f.url(QStringLiteral("/typo.txt")));
        QAbstractButton* save = child<QAbstractButton>(dialog, "saveButton");
        QTest::mouseClick(save, Qt::LeftButton);
        // The request has to be seen first: before the operation starts the dialog may still be
        // idle, and the idle check below could pass at once. "At least one" leaves room for
        // repeated tries.
        QTRY_VERIFY_WITH_TIMEOUT(f.service.requestCount(QStringLiteral("/typo.txt")) >= 1, 10000);
        QPointer<SubscriptionDialog> open(dialog);
        // Also ends when the dialog is gone, so that the next line can name that case instead of
        // running into the time-out.
        QTRY_VERIFY_WITH_TIMEOUT(!open || open->state().isIdle(), 20000);
        QVERIFY2(open, "the dialog closed as if the change had worked");
        QVERIFY(w.host->layerNamed(QStringLiteral("subscriptionDialog")).isOpen());
        DecoratedField* field = fieldOf(url);
        QVERIFY(field);
        QCOMPARE(field->errorText(), why);
        ToastView* toast = nullptr;
        // The assignment sits inside the condition because the macro evaluates it again on each
        // try; the pointer is then the toast that ended the wait.
        QTRY_VERIFY((toast = qobject_cast<ToastView*>(w.host->toast())) != nullptr);
        QCOMPARE(toast->message(), why);
        // The page behind toasts something else: the dialog still says why.
        UIUtils::showToast(w.stack, QStringLiteral("Selected: Sub01"), kSuccessGreen);
        QTRY_COMPARE(toastShown(w.host), QStringLiteral("Selected: Sub01"));
        QCOMPARE(resultShown(dialog), why);
        // Comparing the dumped text is strict: the ordered JSON keeps its key order, so even a
        // record rewritten with the same values in another order would differ.
        QCOMPARE(f.records().dump(), recordsBefore.dump());
        QCOMPARE(int(servers.subscriptionNodes().size()), 2);
        QVERIFY(saveShot(w.window, QStringLiteral("subscription_dialog_failed_change_") +
                                       QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_')));
        QTest::mouseClick(child<QAbstractButton>(dialog, "closeButton"), Qt::LeftButton);
        // Closing after a failed change answers an invalid QVariant, the same as closing without
        // having done anything.
        QCOMPARE(await(std::move(*shown.result), std::chrono::milliseconds(10000)), QVariant());
    }

    // A subscription of 10,000 lines is read up to the content limit: the toast says how many links
    // lay past it, and the pool holds nodes of the part that was read.
    void largeSubscriptionSaysHowManyLinksWereNotRead() {
        SubscriptionFixture f;
        // All 10,000 links point at this one accepting server and differ by name, n0 to n9999.
        auto* open = f.kit.accepting();
        QVERIFY(open);
        QStringList lines;
        int read = 0;
        qsizetype size = 0;
        for (int i = 0; i < 10000; ++i) {
            lines << vless(open->host(), open->port(), QStringLiteral("n") + QString::number(i));
            // The 1 stands for the line break. With a limit of 250 and lines of 99 characters, the
            // sizes would run 100, 200, 300 and read would stop at 2. The size only grows, so read
            // is the length of the leading part that fits whole.
            size += lines.last().size() + 1;
            if (size <= kSubscriptionLinkLimit)
                ++read;
        }
        // Guards the premise: a good number of links fit, yet more than 9,000 lie past the limit.
        // If the limit or the link length changes much, the test stops here and not at a puzzling
        // message.
        QVERIFY(read > 100 && read < 1000);
        f.service.setRoute(QStringLiteral("/big.txt"), FakeResponse::text(200, lines.join(u'\n').toUtf8()));
        ServerProvider servers(*f.prefs, *f.customs, *f.manager);
        PageWindow w;
        QVERIFY(w.show());
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, &servers,
                                              f.url(QStringLiteral("/big.txt")));
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QTRY_COMPARE(child<QPlainTextEdit>(dialog, "urlInput")->toPlainText(),
                     f.url(QStringLiteral("/big.txt")));
        QTest::mouseClick(child<QAbstractButton>(dialog, "saveButton"), Qt::LeftButton);
        const AppLocalizations& t = AppLocalizations::current();
        // Two lines are expected: the added nodes, capped at the pool limit, and then the unread
        // links. If read were 400, the second would speak of 9,600.
        const QString told = t.subscriptionAddedWithNodes(SubscriptionManager::kPoolLimit) +
                             QLatin1Char('\n') + t.subscriptionLinksNotRead(10000 - read);
        QTRY_COMPARE_WITH_TIMEOUT(resultShown(dialog), told, 60000);
        ToastView* toast = nullptr;
        QTRY_VERIFY((toast = qobject_cast<ToastView*>(w.host->toast())) != nullptr);
        QCOMPARE(toast->message(), told);
        // The automatic pre-selection's toast replaces the page's toast, not the dialog's result.
        UIUtils::showToast(w.stack, QStringLiteral("Selected: Sub01"), kSuccessGreen);
        QTRY_COMPARE(toastShown(w.host), QStringLiteral("Selected: Sub01"));
        QCOMPARE(resultShown(dialog), told);
        QCOMPARE(closeOnceIdle(dialog, std::move(result), 10000), QVariant(true));
        QCOMPARE(int(servers.subscriptionNodes().size()), SubscriptionManager::kPoolLimit);
        QCOMPARE(int(f.pool().size()), SubscriptionManager::kPoolLimit);
    }

    // The built-in subscription fills the node pool: a change to a URL whose nodes find no room
    // keeps the old subscription as it was, and the dialog says why instead of "0 nodes added".
    void changeWithAFullPoolKeepsTheOldSubscription() {
        SubscriptionFixture f;
        // As many links as the pool holds, so that the built-in subscription alone leaves no place
        // free.
        f.service.setRoute(
            QStringLiteral("/builtin.txt"),
            FakeResponse::text(200, f.acceptingLinks(SubscriptionManager::kPoolLimit).join(u'\n').toUtf8()));
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        f.service.setRoute(QStringLiteral("/new.txt"),
                           FakeResponse::text(200, f.acceptingLinks(3).join(u'\n').toUtf8()));
        Json builtIn =
            SubscriptionFixture::record(QString::fromLatin1(kBuiltInSubscriptionId),
                                        f.url(QStringLiteral("/builtin.txt")), QStringLiteral("built-in"));
        builtIn["isBuiltIn"] = true;
        // Both records are stored, but only the built-in one is updated below. The user's
        // subscription thus has a URL and no nodes in the pool.
        f.storeRecords(
            Json::array({builtIn, userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                             f.clock.now().addDays(-1))}));
        QVERIFY(await(f.manager->updateSubscription(QString::fromLatin1(kBuiltInSubscriptionId))).success);
        // The premise of the test: with even one free place, the new nodes could be taken and no
        // refusal would follow.
        QCOMPARE(int(f.pool().size()), SubscriptionManager::kPoolLimit);
        const Json recordsBefore = f.records();
        const Json poolBefore = f.pool();

        ServerProvider servers(*f.prefs, *f.customs, *f.manager);
        ShownDialog shown;
        QVERIFY(shown.show(f, &servers, f.url(QStringLiteral("/u.txt"))));
        SubscriptionDialog* dialog = shown.dialog;
        QPlainTextEdit* url = shown.url;
        // The text is set through the state's controller, not typed; this test is about the pool,
        // and typing is covered by others.
        dialog->state().urlController().setText(f.url(QStringLiteral("/new.txt")));
        QTest::mouseClick(child<QAbstractButton>(dialog, "saveButton"), Qt::LeftButton);
        const QString why = AppLocalizations::current().subscriptionNoRoom();
        QTRY_COMPARE_WITH_TIMEOUT(resultShown(dialog), why, 30000);
        QCOMPARE(fieldOf(url)->errorText(), why);
        // One request shows that the new URL really was downloaded, so the refusal rests on the
        // pool and not on a failed or skipped download.
        QCOMPARE(f.service.requestCount(QStringLiteral("/new.txt")), 1);
        QCOMPARE(f.records().dump(), recordsBefore.dump());
        QCOMPARE(f.pool().dump(), poolBefore.dump());
        QCOMPARE(closeOnceIdle(dialog, std::move(*shown.result), 10000), QVariant());
    }

    // Holds an answer back for 1.5 seconds and looks at the controls meanwhile. Afterwards the
    // update must still end well, so the disabled state is a phase and not an end.
    void slowAnswerKeepsEveryControlDisabled() {
        SubscriptionFixture f;
        f.service.setRoute(
            QStringLiteral("/slow.txt"),
            FakeResponse::delayed(1500, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/slow.txt")),
                                               f.clock.now().addSecs(-3600))}));
        PageWindow w;
        QVERIFY(w.show());
        // No server provider is passed; the update has to work without a server list to refresh.
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, nullptr);
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QTRY_COMPARE(child<QPlainTextEdit>(dialog, "urlInput")->toPlainText(),
                     f.url(QStringLiteral("/slow.txt")));
        QAbstractButton* updateNow = child<QAbstractButton>(dialog, "updateNowButton");
        // A click on a disabled button does nothing, so the test waits until the button can be
        // used.
        QTRY_VERIFY(updateNow->isEnabled());
        QTest::mouseClick(updateNow, Qt::LeftButton);
        // The request's arrival proves that the operation is running. From here the checks have
        // about 1.5 seconds before the answer ends the busy state, so slow steps do not belong
        // between them.
        QTRY_COMPARE_WITH_TIMEOUT(f.service.requestCount(QStringLiteral("/slow.txt")), 1, 5000);
        for (const char* name : {"updateNowButton", "clearButton", "pasteButton", "saveButton"})
            QVERIFY2(!child<QWidget>(dialog, name)->isEnabled(), name);
        QVERIFY(!child<QWidget>(dialog, "urlInput")->isEnabled());
        QVERIFY(!child<QWidget>(dialog, "intervalSelect")->isEnabled());
        // The close stays: it gives the wait up (closeOrEscapeGivesUpAHeldDownload).
        QVERIFY(child<QWidget>(dialog, "closeButton")->isEnabled());
        QVERIFY(saveShot(w.window, QStringLiteral("subscription_dialog_busy_light")));
        // Waits out the delayed answer before clicking the close, so the answer is that of a
        // finished update: true.
        const QVariant closed = closeOnceIdle(dialog, std::move(result), 30000);
        QCOMPARE(closed, QVariant(true));
    }

    // Close or Esc while the service holds the download of a save or an update: the dialog answers
    // nothing at once, the request is given up, and the stored subscription, its pool nodes and the
    // server list stay as they were; no toast of the given-up operation appears later.
    void closeOrEscapeGivesUpAHeldDownload_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<bool>("escape");
        // The four rows are each pairing of operation and way out, since a save and an update both
        // have to be stoppable by either.
        QTest::newRow("save, close button") << true << false;
        QTest::newRow("save, Esc") << true << true;
        QTest::newRow("update now, close button") << false << false;
        QTest::newRow("update now, Esc") << false << true;
    }
    void closeOrEscapeGivesUpAHeldDownload() {
        QFETCH(bool, save);
        QFETCH(bool, escape);
        // Only the dialog's end can stop the wait: the download's own time-out lies far beyond.
        SubscriptionTimings timings = SubscriptionFixture::quickTimings();
        timings.downloadTimeout = std::chrono::minutes(5);
        SubscriptionFixture f(timings);
        QVERIFY(subscribeToTwoNodes(f));
        // A day passes after the first download, so a time stamp written by the update now would
        // differ from the stored one.
        f.clock.advanceMs(24 * kHour);
        // A save downloads the newly typed URL, while an update downloads the stored one. For the
        // update the route of /u.txt is therefore replaced, after its two nodes have been fetched.
        const QString held = save ? QStringLiteral("/held.txt") : QStringLiteral("/u.txt");
        // The answer is held for 240,000 ms, or 4 minutes: below the 5-minute download time-out
        // and far above every wait in this test, so neither can end the download first.
        f.service.setRoute(
            held,
            FakeResponse::delayed(240000, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        ServerProvider servers(*f.prefs, *f.customs, *f.manager);
        await(servers.reloadSubscriptionNodes());
        QCOMPARE(int(servers.subscriptionNodes().size()), 2);
        // Takes the records by value, so erasing the times changes a copy and leaves the snapshot
        // whole.
        const auto withoutTimes = [](Json records) {
            for (Json& r : records)
                r.erase("lastUpdated");
            return records.dump();
        };
        const Json recordsBefore = f.records();
        const Json poolBefore = f.pool();

        PageWindow w;
        QVERIFY(w.show());
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, &servers);
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QPlainTextEdit* url = child<QPlainTextEdit>(dialog, "urlInput");
        QTRY_COMPARE(url->toPlainText(), f.url(QStringLiteral("/u.txt")));
        if (save) {
            url->setFocus();
            url->selectAll();
            QTest::keyClicks(url, f.url(held));
            QTest::mouseClick(child<QAbstractButton>(dialog, "saveButton"), Qt::LeftButton);
        } else {
            QTest::mouseClick(child<QAbstractButton>(dialog, "updateNowButton"), Qt::LeftButton);
        }
        // Captures from here on, so log entries of the first download are not counted below.
        LogCapture log;
        QTRY_COMPARE_WITH_TIMEOUT(f.service.requestCount(held), 1, 10000);
        // Without a running operation the close would take the plain path, and the test would
        // prove nothing about giving up.
        QVERIFY(!dialog->state().isIdle());
        if (escape)
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            QTest::mouseClick(child<QAbstractButton>(dialog, "closeButton"), Qt::LeftButton);
        // The 3 seconds are far less than the 240 of the held answer, so passing means the dialog
        // did not wait for it.
        QTRY_VERIFY_WITH_TIMEOUT(!w.host->layerNamed(QStringLiteral("subscriptionDialog")).isOpen(), 3000);
        QCOMPARE(await(std::move(result), std::chrono::milliseconds(3000)), QVariant());
        // The cancel entry must appear exactly once; it shows that the download itself ended and
        // not only the window.
        QTRY_COMPARE_WITH_TIMEOUT(countOf(log.entries(), QStringLiteral("订阅下载已取消")), 1, 3000);
        QCOMPARE(f.service.requestCount(held), 1);
        // A given-up save must leave the records identical, times included; an update is compared
        // without its times.
        if (save)
            QCOMPARE(f.records().dump(), recordsBefore.dump());
        else // an update that did not happen still counts as tried, as a failed one does
            QCOMPARE(withoutTimes(f.records()), withoutTimes(recordsBefore));
        QCOMPARE(f.pool().dump(), poolBefore.dump());
        QCOMPARE(int(servers.subscriptionNodes().size()), 2);
        // Keeps the event loop running for a moment, so that a late toast has the chance to appear
        // before its absence is checked.
        QTest::qWait(200);
        QVERIFY(!w.host->toast());
    }

    // Opening and closing alone must write nothing: the records stay null, which is less than even
    // an empty list.
    void closeButtonClosesWithNothing() {
        SubscriptionFixture f;
        PageWindow w;
        QVERIFY(w.show());
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, nullptr);
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QTRY_VERIFY(child<QAbstractButton>(dialog, "closeButton"));
        QTest::mouseClick(child<QAbstractButton>(dialog, "closeButton"), Qt::LeftButton);
        const QVariant closed = await(std::move(result), std::chrono::milliseconds(5000));
        QVERIFY(!closed.isValid());
        QVERIFY(f.records().is_null());
    }

    // The two rows vary theme and subscription together, since a stored update time can change the
    // status line's content.
    void typingKeepsTheSizeAndSave_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("subscribed");
        QTest::newRow("light, no subscription") << false << false;
        QTest::newRow("dark, subscribed") << true << true;
    }
    // Typing into the emptied URL input (the line with the last update appears) and emptying it
    // again neither resizes the dialog nor moves Save from under the pointer; a click where Save
    // was still saves.
    void typingKeepsTheSizeAndSave() {
        QFETCH(bool, dark);
        QFETCH(bool, subscribed);
        SubscriptionFixture f;
        if (subscribed)
            f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                                   f.clock.now().addSecs(-5400))}));
        PageWindow w(dark ? buildDarkTheme() : buildLightTheme());
        QVERIFY(w.show());
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, nullptr,
                                              f.url(QStringLiteral("/free.txt")));
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QTRY_VERIFY(w.host->layerNamed(QStringLiteral("subscriptionDialog")).isOpen());
        auto* url = child<QPlainTextEdit>(dialog, "urlInput");
        QTRY_VERIFY(url && !url->toPlainText().isEmpty());
        QTest::mouseClick(child<QAbstractButton>(dialog, "clearButton"), Qt::LeftButton);
        QTRY_VERIFY(url->toPlainText().isEmpty());
        // The layout settles through posted events; measuring earlier could record a size that is
        // about to change.
        QTest::qWait(100); // posted layouts
        QWidget* save = child<QWidget>(dialog, "saveButton");
        // Measured against the window and not the button's parent, so a shift of the whole dialog
        // counts as a move too.
        const auto placeOf = [&] { return QRect(save->mapTo(&w.window, QPoint()), save->size()); };
        const int height = dialog->height();
        const QRect saveAt = placeOf();
        // The comma goes first, then spaces become underscores: "light, no subscription" gives
        // "light_no_subscription" for the file name.
        const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .remove(QLatin1Char(','))
                                .replace(QLatin1Char(' '), QLatin1Char('_'));
        QVERIFY(saveShot(w.window, QStringLiteral("subscription_dialog_emptied_") + tag));

        url->setFocus();
        QTest::keyClicks(url, QStringLiteral("https://127.0.0.1/mine.txt"));
        QCOMPARE(url->toPlainText(), QStringLiteral("https://127.0.0.1/mine.txt"));
        // The line must really be showing before the sizes are compared; otherwise an unchanged
        // height would say nothing about making room for it.
        QTRY_VERIFY(child<QWidget>(dialog, "statusLine")->isVisible());
        QTest::qWait(100);
        QCOMPARE(dialog->height(), height);
        QCOMPARE(placeOf(), saveAt);
        QVERIFY(saveShot(w.window, QStringLiteral("subscription_dialog_typed_") + tag));

        // Emptied by keys this time and not by the clear button, so both ways of emptying are
        // covered.
        QTest::keyClick(url, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(url, Qt::Key_Delete);
        QTRY_VERIFY(!child<QWidget>(dialog, "statusLine")->isVisible());
        QTest::qWait(100);
        QCOMPARE(dialog->height(), height);
        QCOMPARE(placeOf(), saveAt);

        // Typed again, a click where Save was saves.
        QTest::keyClicks(url, QStringLiteral("ftp://127.0.0.1/list"));
        QTest::qWait(100);
        QCOMPARE(placeOf(), saveAt);
        // Looks up whatever widget now lies at the old centre instead of using the save pointer.
        // Had the button moved, the click would land elsewhere and no error would appear.
        QWidget* hit = w.window.childAt(saveAt.center());
        QVERIFY(hit);
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&w.window, saveAt.center()));
        // The ftp address is refused, so the error on the field is proof that Save ran, with no
        // download needed.
        QTRY_VERIFY(fieldOf(url)->hasError());
        // The answer does not matter here, but it is awaited so that the dialog's task is over
        // before the window and fixture go.
        w.host->topLayer().close();
        await(std::move(result), std::chrono::milliseconds(5000));
    }

    // The interval select is the add/edit form's select: the combo box inside the decoration of
    // every input, with its filled, outlined box, not a stock combo box.
    void intervalSelectIsTheFormsSelect() {
        SubscriptionFixture f;
        PageWindow w;
        QVERIFY(w.show());
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, nullptr);
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QTRY_VERIFY(child<QComboBox>(dialog, "intervalSelect"));
        auto* select = child<QComboBox>(dialog, "intervalSelect");
        // A stock combo box would have no decorated ancestor, so null here is the failure this
        // test looks for.
        DecoratedField* field = fieldOf(select);
        QVERIFY2(field, "the interval select is not a decorated field");
        QVERIFY(!field->label());
        // Compared before any key reaches the select, while the border should still have its
        // resting colour and not one for focus or error.
        QCOMPARE(field->currentBorderColor(), field->decoration().borderColor);
        QVERIFY(chooseByKeys(select, 24 * kHour));
        QCOMPARE(dialog->state().selectedInterval(), 24 * kHour);
        w.host->topLayer().close();
        await(std::move(result), std::chrono::milliseconds(5000));
    }

    void pictures_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void pictures() {
        QFETCH(bool, dark);
        SubscriptionFixture f;
        f.storeRecords(Json::array({userRecord(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")),
                                               f.clock.now().addSecs(-5400))}));
        // Stored before the dialog is made, because the dialog reads it: 3 * 3,600,000 =
        // 10,800,000 ms. Waiting for that value below shows that loading is done before the
        // picture is taken.
        f.prefs->setInt(QString::fromLatin1(SubscriptionManager::kUpdateIntervalKey), 3 * kHour);
        PageWindow w(dark ? buildDarkTheme() : buildLightTheme());
        QVERIFY(w.show());
        auto* dialog = new SubscriptionDialog(*f.manager, *f.prefs, f.clock, nullptr);
        auto result = SubscriptionDialog::show(w.stack, dialog);
        QTRY_COMPARE(dialog->state().selectedInterval(), 3 * kHour);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        QTest::qWait(50);
        QVERIFY(saveShot(w.window, QStringLiteral("subscription_dialog_") + theme));
        // A refused address shows its error under the input.
        child<QPlainTextEdit>(dialog, "urlInput")->setPlainText(QStringLiteral("ftp://127.0.0.1/list"));
        QTest::mouseClick(child<QAbstractButton>(dialog, "saveButton"), Qt::LeftButton);
        // The error appears only after the click on Save has been handled, so the picture waits
        // for it.
        QTRY_VERIFY(fieldOf(child<QWidget>(dialog, "urlInput"))->hasError());
        QVERIFY(saveShot(w.window, QStringLiteral("subscription_dialog_error_") + theme));
        w.host->topLayer().close();
        await(std::move(result), std::chrono::milliseconds(5000));
    }
};

// The class with Q_OBJECT lives in this source file, so its generated moc code has to be included
// here, after the class, or the link fails.
QTEST_MAIN(TestSubscriptionDialog)
#include "tst_subscription_dialog.moc"
