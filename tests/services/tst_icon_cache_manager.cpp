// The icon cache against the fake service on loopback, with a private documents folder.
#undef QT_NO_CAST_FROM_ASCII
#include "core/http_service.h"
#include "services/icon_cache_manager.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace tarnix;
using testkit::await;
using testkit::FakeResponse;
using testkit::FakeService;

// Lets a whole prepared response be a column of the test table in overBoundIcons_data.
Q_DECLARE_METATYPE(FakeResponse)

namespace {

using Results = QList<std::optional<QString>>;

// Most tests tell bodies apart by size alone; the fill character matters only where the content
// should differ as well.
QByteArray bytes(int n, char fill = 'x') {
    return QByteArray(n, fill);
}

// Starts every request before awaiting any, as a page of cards does.
QCoro::Task<Results> all(IconCacheManager& cache, QStringList urls, std::function<void()> afterStart = {}) {
    // Each getIcon() call runs up to its first suspension at once, so the downloads are under way,
    // or queued, before anything is awaited. The addresses are taken by value because a reference
    // could dangle once this coroutine suspends.
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (const QString& url : urls)
        tasks.push_back(cache.getIcon(url));
    // Runs at the one moment when every request has been made and no result collected, which is
    // when the counts of running and queued downloads mean something.
    if (afterStart)
        afterStart();
    // Awaited in list order, so out[i] belongs to urls[i] whichever download finishes first.
    Results out;
    for (auto& task : tasks)
        out.append(co_await std::move(task));
    co_return out;
}

} // namespace

class TestIconCacheManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The server is started once for the whole class; init() only clears its routes and its
    // request list.
    void initTestCase() { QVERIFY(m_service.startHttp()); }

    void init() {
        m_docs = std::make_unique<QTemporaryDir>();
        QVERIFY(m_docs->isValid());
        m_service.clearRoutes();
        m_service.clearRequests();
        // The cache gets a function instead of a path, so it can ask for the folder when needed. A
        // new cache for each row also means empty memory and no remembered failures.
        m_cache = std::make_unique<IconCacheManager>(m_http, [this] { return m_docs->path(); });
    }

    // Runs after failed rows too, which is when the list of requests is most useful.
    void cleanup() { keepRequestLog(QTest::currentTestFunction()); }

    void refusedAddresses_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("empty") << QString();
        QTest::newRow("asset") << "assets/images/app.png";
        QTest::newRow("ftp") << "ftp://127.0.0.1/icon.png";
        QTest::newRow("file") << "file:///etc/passwd";
        QTest::newRow("no scheme") << "127.0.0.1/icon.png";
    }
    void refusedAddresses() {
        QFETCH(QString, url);
        QCOMPARE(await(m_cache->getIcon(url)), std::optional<QString>());
        // A refused address must be turned away before any network use. The ftp row names the
        // local host, so it is the scheme that is refused.
        QCOMPARE(m_service.requestCount(), 0);
        QVERIFY(!QDir(folder()).exists() || QDir(folder()).isEmpty());
    }

    void fileNames_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("extension");
        QTest::newRow("plain png") << "https://cdn.example/a/icon.png"
                                   << "png";
        QTest::newRow("escaped segment") << "https://cdn.example/a/icon%20v2.png"
                                         << "png";
        QTest::newRow("upper case with query") << "https://cdn.example/a/ICON.WebP?size=2"
                                               << "webp";
        QTest::newRow("trailing slash") << "https://cdn.example/a/"
                                        << "png";
        QTest::newRow("no dot") << "https://cdn.example/icon"
                                << "png";
        // Characters outside letters and digits are dropped, not replaced: "s_v-g" becomes "svg".
        QTest::newRow("odd characters dropped") << "https://cdn.example/icon.s_v-g"
                                                << "svg";
        // Once decoded, the last segment holds slashes and parent steps. Only the text after its
        // last dot may reach the file name.
        QTest::newRow("escaped parent segments") << "https://cdn.example/..%2F..%2F.bashrc"
                                                 << "bashrc";
        QTest::newRow("dot segments") << "https://cdn.example/a/../../../etc/x.sh"
                                      << "sh";
        // The twelve letters are cut to the first eight, the longest ending the pattern below
        // allows.
        QTest::newRow("long extension cut") << "https://cdn.example/i.abcdefghijkl"
                                            << "abcdefgh";
        // Without a parsed address there is no segment to take an ending from, so the name falls
        // back to png.
        QTest::newRow("does not parse") << "http://[::1"
                                        << "png";
    }
    void fileNames() {
        QFETCH(QString, url);
        QFETCH(QString, extension);
        const QString name = IconCacheManager::cacheFileName(url);
        // With 32 hex digits, one dot and a short plain ending, no part of an address can bring in
        // a slash or a second dot, so the file stays in the cache folder.
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}\\.[a-z0-9]{1,8}$").match(name).hasMatch(),
                 qPrintable(name));
        QCOMPARE(QFileInfo(name).suffix(), extension);
        // The same address must give the same name each time, or a file stored by an earlier run
        // would never be found again.
        QCOMPARE(IconCacheManager::cacheFileName(url), name);
        // The whole address counts. In the query row the extra letter lands after "?size=2" and
        // leaves the ending webp, so the difference has to come from the hex digits.
        QVERIFY(IconCacheManager::cacheFileName(url + "x") != name);
    }

    void atMostThreeAtOnceThenArrivalOrder() {
        const int answerMs = 250;
        QStringList urls;
        for (int i = 0; i < 10; ++i) {
            const QString path = QStringLiteral("/icons/%1.png").arg(i);
            // The delay keeps each download in its slot long enough for the others to pile up.
            // Sizes 300 to 309 differ, so an icon saved under the wrong address would show.
            m_service.setRoute(path,
                               FakeResponse::delayed(answerMs, FakeResponse::text(200, bytes(300 + i))));
            urls.append(m_service.httpUrl(path).toString());
        }
        // Stays at -1 if the callback never runs, which no real count could be mistaken for.
        int activeAtStart = -1;
        int queuedAtStart = -1;
        const Results got = await(all(*m_cache, urls, [&] {
            activeAtStart = m_cache->activeDownloads();
            queuedAtStart = m_cache->queuedCount();
        }));
        QCOMPARE(activeAtStart, 3);
        QCOMPARE(queuedAtStart, 7);
        for (int i = 0; i < 10; ++i) {
            QVERIFY(got[i].has_value());
            QCOMPARE(QFileInfo(*got[i]).size(), qint64(300 + i));
        }
        // The gauge: a request overlaps every earlier one whose answer was not yet due when it came.
        const auto requests = m_service.requests();
        QCOMPARE(requests.size(), qsizetype(10));
        int most = 0;
        // Counts how many answers were outstanding when request k arrived, itself included. With
        // arrivals at 0, 5, 10 and 252 ms, the fourth finds the first already due (250) but not
        // the second (255) or third (260), which gives 3.
        for (qsizetype k = 0; k < requests.size(); ++k) {
            int overlapping = 1;
            for (qsizetype j = 0; j < k; ++j)
                overlapping += requests[j].atMs + answerMs > requests[k].atMs ? 1 : 0;
            most = std::max(most, overlapping);
        }
        QCOMPARE(most, 3);
        QStringList queuedOrder;
        // The first three start together and may reach the server in any order, so only the queued
        // ones are checked for order.
        for (qsizetype k = 3; k < requests.size(); ++k)
            queuedOrder.append(requests[k].path);
        QCOMPARE(queuedOrder, (QStringList{"/icons/3.png", "/icons/4.png", "/icons/5.png", "/icons/6.png",
                                           "/icons/7.png", "/icons/8.png", "/icons/9.png"}));
        QCOMPARE(m_cache->activeDownloads(), 0);
        QCOMPARE(m_cache->queuedCount(), 0);
    }

    void sameAddressSharesOneDownload_data() {
        QTest::addColumn<int>("busy"); // downloads of other icons already running
        QTest::newRow("joins the running download") << 0;
        // Three other downloads fill every slot, so both requests for the shared icon meet in the
        // queue instead of in a running download.
        QTest::newRow("joins the queued waiter") << 3;
    }
    void sameAddressSharesOneDownload() {
        QFETCH(int, busy);
        QStringList urls;
        for (int i = 0; i < busy; ++i) {
            const QString path = QStringLiteral("/busy/%1.png").arg(i);
            m_service.setRoute(path, FakeResponse::delayed(200, FakeResponse::text(200, bytes(200))));
            urls.append(m_service.httpUrl(path).toString());
        }
        m_service.setRoute("/shared.png", FakeResponse::delayed(200, FakeResponse::text(200, bytes(500))));
        const QString shared = m_service.httpUrl("/shared.png").toString();
        // Asked for twice in a row, so the two answers sit at positions busy and busy + 1 of the
        // result.
        urls << shared << shared;
        const Results got = await(all(*m_cache, urls));
        QCOMPARE(m_service.requestCount("/shared.png"), 1);
        QVERIFY(got[busy].has_value());
        // Both callers must get the same answer, not one the path and the other nothing.
        QVERIFY2(got[busy] == got[busy + 1],
                 qPrintable(got[busy].value_or("none") + " / " + got[busy + 1].value_or("none")));
        // Later requests come from memory.
        QCOMPARE(await(m_cache->getIcon(shared)), got[busy]);
        QCOMPARE(m_service.requestCount("/shared.png"), 1);
    }

    void failedAddressIsNotTriedAgainUntilCleared() {
        // The 500-byte body is well above the size at which small files are rejected, so it is the
        // 404 status that makes this a failure.
        m_service.setRoute("/gone.png", FakeResponse::text(404, bytes(500)));
        const QString url = m_service.httpUrl("/gone.png").toString();
        QCOMPARE(await(m_cache->getIcon(url)), std::optional<QString>());
        QVERIFY(m_cache->hasFailed(url));
        QCOMPARE(await(m_cache->getIcon(url)), std::optional<QString>());
        // Still one request: the second call was answered from the remembered failure, not by the
        // server.
        QCOMPARE(m_service.requestCount("/gone.png"), 1);
        // No file is left behind that a later start could take for the icon.
        QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList());

        await(m_cache->clearCache());
        m_service.setRoute("/gone.png", FakeResponse::text(200, bytes(500)));
        QVERIFY(await(m_cache->getIcon(url)).has_value());
        // The request list is not cleared in between, so the 404 counts as the first and the retry
        // as the second.
        QCOMPARE(m_service.requestCount("/gone.png"), 2);
    }

    void sizeLimit_data() {
        QTest::addColumn<int>("onDisk");   // a file already in the folder; -1: none
        QTest::addColumn<int>("served");   // the body the service answers
        QTest::addColumn<bool>("found");   // an icon is answered
        QTest::addColumn<int>("requests"); // requests made
        QTest::addColumn<int>("leftSize"); // size of the file afterwards; -1: none
        QTest::newRow("download of 100 bytes deleted") << -1 << 100 << false << 1 << -1;
        // With the row before it this fixes the edge: 100 bytes is still too small for an icon and
        // 101 is enough.
        QTest::newRow("download of 101 bytes used") << -1 << 101 << true << 1 << 101;
        QTest::newRow("empty answer") << -1 << 0 << false << 1 << -1;
        QTest::newRow("file of 101 bytes used without a request") << 101 << 500 << true << 0 << 101;
        // A stored file obeys the same lower limit as a download, so the 100-byte file is not used
        // and the 500-byte answer takes its place.
        QTest::newRow("file of 100 bytes replaced") << 100 << 500 << true << 1 << 500;
    }
    void sizeLimit() {
        QFETCH(int, onDisk);
        QFETCH(int, served);
        QFETCH(bool, found);
        QFETCH(int, requests);
        QFETCH(int, leftSize);
        m_service.setRoute("/app.png", FakeResponse::text(200, bytes(served)));
        const QString url = m_service.httpUrl("/app.png").toString();
        // The path is worked out beforehand through the cache's own naming, so a file can be
        // planted exactly where the cache will look.
        const QString file = QDir(folder()).filePath(IconCacheManager::cacheFileName(url));
        if (onDisk >= 0) {
            QVERIFY(QDir().mkpath(folder()));
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes(onDisk, 'd'));
        }
        const auto got = await(m_cache->getIcon(url));
        QCOMPARE(got.has_value(), found);
        if (found)
            QCOMPARE(*got, file);
        QCOMPARE(m_service.requestCount("/app.png"), requests);
        QCOMPARE(QFileInfo::exists(file), leftSize >= 0);
        if (leftSize >= 0)
            QCOMPARE(QFileInfo(file).size(), qint64(leftSize));
    }

    // Icons are small: a picture over the per-icon bound, or one that would take the cache past its
    // whole bound, is never stored, whether its length is announced or not.
    void overBoundIcons_data() {
        QTest::addColumn<FakeResponse>("served");
        QTest::addColumn<qint64>("onDisk");       // this icon's file from an earlier run; -1: none
        QTest::addColumn<qint64>("othersOnDisk"); // other icons' bytes already in the folder
        QTest::addColumn<bool>("found");
        QTest::addColumn<qint64>("leftSize"); // size of the icon's file afterwards; -1: none
        // Both bounds come from the default limits the cache under test is built with, so the rows
        // follow when those change.
        const qint64 bound = IconCacheLimits{}.maxIconBytes;
        const qint64 whole = IconCacheLimits{}.maxCacheBytes;
        QTest::newRow("over the bound, announced") << FakeResponse::text(200, bytes(int(bound) + 1))
                                                   << qint64(-1) << qint64(0) << false << qint64(-1);
        // A chunked answer carries no total length, so the bound has to be enforced on the bytes
        // as they arrive.
        QTest::newRow("over the bound, chunked")
            << FakeResponse::chunked(200, bytes(int(bound) * 2), 64 * 1024) << qint64(-1) << qint64(0)
            << false << qint64(-1);
        QTest::newRow("length unknown, far over the bound")
            << FakeResponse::oversized(1024LL * 1024 * 1024, false) << qint64(-1) << qint64(0) << false
            << qint64(-1);
        // The bound itself is still allowed; only a larger picture is refused.
        QTest::newRow("exactly the bound")
            << FakeResponse::text(200, bytes(int(bound))) << qint64(-1) << qint64(0) << true << bound;
        // A stored file one byte over the bound is not used either: it goes, and the 500-byte
        // answer is saved under the same name.
        QTest::newRow("stored over the bound earlier: dropped, fetched again")
            << FakeResponse::text(200, bytes(500)) << bound + 1 << qint64(0) << true << qint64(500);
        // The folder would end at whole - 1000 + 5000, which is 4000 bytes past the bound. In the
        // next row whole - 6000 + 5000 stays 1000 below it.
        QTest::newRow("cache nearly full")
            << FakeResponse::text(200, bytes(5000)) << qint64(-1) << whole - 1000 << false << qint64(-1);
        QTest::newRow("cache with room")
            << FakeResponse::text(200, bytes(5000)) << qint64(-1) << whole - 6000 << true << qint64(5000);
    }
    void overBoundIcons() {
        QFETCH(FakeResponse, served);
        QFETCH(qint64, onDisk);
        QFETCH(qint64, othersOnDisk);
        QFETCH(bool, found);
        QFETCH(qint64, leftSize);
        m_service.setRoute("/big.png", served);
        const QString url = m_service.httpUrl("/big.png").toString();
        const QString file = QDir(folder()).filePath(IconCacheManager::cacheFileName(url));
        QVERIFY(QDir().mkpath(folder()));
        // resize() sets the length without writing the content, so a file almost as large as the
        // whole cache is quick to make.
        const auto writeFile = [](const QString& path, qint64 size) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.resize(size);
        };
        if (onDisk >= 0)
            QVERIFY(writeFile(file, onDisk));
        // Named like a real cache file, 32 hex digits and an ending, so that it passes for another
        // icon.
        const QString other = QDir(folder()).filePath("0123456789abcdef0123456789abcdef.png");
        if (othersOnDisk > 0)
            QVERIFY(writeFile(other, othersOnDisk));
        const auto got = await(m_cache->getIcon(url));
        QCOMPARE(got.has_value(), found);
        // One request in every row: a refused picture is not fetched a second time.
        QCOMPARE(m_service.requestCount("/big.png"), 1);
        QCOMPARE(QFileInfo::exists(file), leftSize >= 0);
        if (leftSize >= 0)
            QCOMPARE(QFileInfo(file).size(), leftSize);
        // A missing file reports size 0, so one line covers both cases. The other icon keeps its
        // size, which shows that it is not thrown out to make room.
        QCOMPARE(QFileInfo(other).size(), othersOnDisk > 0 ? othersOnDisk : 0);
        // Nothing half-written is left beside the icons.
        QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden).size(),
                 (leftSize >= 0 ? 1 : 0) + (othersOnDisk > 0 ? 1 : 0));
    }

    void sameLastSegmentGetsTwoFiles() {
        m_service.setRoute("/a/icon.png", FakeResponse::text(200, bytes(200, 'a')));
        m_service.setRoute("/b/icon.png", FakeResponse::text(200, bytes(300, 'b')));
        const auto a = await(m_cache->getIcon(m_service.httpUrl("/a/icon.png").toString()));
        const auto b = await(m_cache->getIcon(m_service.httpUrl("/b/icon.png").toString()));
        QVERIFY(a && b);
        // The last segment is the same, so the names differ only because the whole address goes
        // into them.
        QVERIFY(*a != *b);
        QCOMPARE(QFileInfo(*a).size(), qint64(200));
        QCOMPARE(QFileInfo(*b).size(), qint64(300));
        QCOMPARE(QFileInfo(*a).absolutePath(), QDir(folder()).absolutePath());
    }

    void leastRecentlyUsedLeavesMemoryNotDisk() {
        QStringList urls;
        // One more than the 50 icons kept in memory, so exactly one has to leave.
        for (int i = 0; i < 51; ++i) {
            const QString path = QStringLiteral("/lru/%1.png").arg(i);
            m_service.setRoute(path, FakeResponse::text(200, bytes(150)));
            urls.append(m_service.httpUrl(path).toString());
        }
        // One by one, so that the order of use is the order of the list.
        for (const QString& url : urls)
            QVERIFY(await(m_cache->getIcon(url)).has_value());
        QCOMPARE(m_cache->memoryKeys().size(), 50);
        // The keys run from least to most recently used: the first address has dropped out and the
        // last one stands at the end.
        QVERIFY(!m_cache->memoryKeys().contains(urls.first()));
        QCOMPARE(m_cache->memoryKeys().last(), urls.last());
        // Started after the 51 downloads, so the log line looked for below can only come from the
        // repeated request.
        testkit::LogCapture log;
        QVERIFY(await(m_cache->getIcon(urls.first())).has_value());
        // The file outlived the memory entry, so the icon came back without a second download, and
        // it is again the most recently used.
        QCOMPARE(m_service.requestCount("/lru/0.png"), 1);
        QVERIFY(log.entries().join('\n').contains("使用文件缓存图标: "));
        QCOMPARE(m_cache->memoryKeys().last(), urls.first());
    }

    void sizeAndClearing() {
        // At this point the cache folder need not exist yet; that counts as size zero, not as an
        // error.
        QCOMPARE(await(m_cache->getCacheSize()), qint64(0));
        m_service.setRoute("/one.png", FakeResponse::text(200, bytes(200)));
        m_service.setRoute("/two.png", FakeResponse::text(200, bytes(300)));
        const QString one = m_service.httpUrl("/one.png").toString();
        QVERIFY(await(m_cache->getIcon(one)).has_value());
        QVERIFY(await(m_cache->getIcon(m_service.httpUrl("/two.png").toString())).has_value());
        // 200 + 300 bytes, the two stored files and nothing else.
        QCOMPARE(await(m_cache->getCacheSize()), qint64(500));
        QVERIFY(QDir(folder()).mkdir("sub")); // not entered, not removed
        await(m_cache->clearCache());
        QCOMPARE(await(m_cache->getCacheSize()), qint64(0));
        // Clearing empties the folder but keeps the folder itself.
        QVERIFY(QDir(folder()).exists());
        QVERIFY(m_cache->memoryKeys().isEmpty());
        // Cleared means downloaded again.
        QVERIFY(await(m_cache->getIcon(one)).has_value());
        QCOMPARE(m_service.requestCount("/one.png"), 2);
    }

    void clearingReleasesQueuedWaiters() {
        QStringList urls;
        for (int i = 0; i < 5; ++i) {
            const QString path = QStringLiteral("/slow/%1.png").arg(i);
            m_service.setRoute(path, FakeResponse::delayed(300, FakeResponse::text(200, bytes(200))));
            urls.append(m_service.httpUrl(path).toString());
        }
        // The callback clears the cache while three downloads run and two wait, before any result
        // is collected. If the queued callers were not released, awaiting their results would
        // hang.
        const Results got = await(all(*m_cache, urls, [this] {
            QCOMPARE(m_cache->queuedCount(), 2);
            // Not awaited: clearing is synchronous apart from its signature.
            await(m_cache->clearCache());
        }));
        // The three running downloads finish and are kept; the two queued ones got none.
        for (int i = 0; i < 3; ++i)
            QVERIFY(got[i].has_value());
        QCOMPARE(got[3], std::optional<QString>());
        QCOMPARE(got[4], std::optional<QString>());
        // The released waiters must not start a download later when a slot becomes free, so the
        // count stays at the first three.
        QCOMPARE(m_service.requestCount(), 3);
        QCOMPARE(m_cache->activeDownloads(), 0);
    }

    void noDocumentsFolderThenOne() {
        bool present = false;
        // The function reads "present" at each call, so the folder can appear while the same cache
        // object lives on.
        IconCacheManager cache(m_http, [&] { return present ? m_docs->path() : QString(); });
        m_service.setRoute("/late.png", FakeResponse::text(200, bytes(200)));
        const QString url = m_service.httpUrl("/late.png").toString();
        QCOMPARE(await(cache.getIcon(url)), std::optional<QString>());
        QCOMPARE(m_service.requestCount(), 0);
        // A missing folder says nothing about the address, so it is not remembered as failed and
        // the later call may try again without clearing.
        QVERIFY(!cache.hasFailed(url));
        present = true;
        QVERIFY(await(cache.getIcon(url)).has_value());
    }

private:
    // Worked out from m_docs at each call, since init() gives every row a new documents folder.
    QString folder() const { return QDir(m_docs->path()).filePath("icon_cache"); }
    void keepRequestLog(const QString& name) {
        const QString dir = tarnix::testkit::artifactDir();
        if (dir.isEmpty())
            return;
        // Named after the test function alone and opened for appending, so the requests of all
        // rows of a table end up in one file.
        QFile out(QDir(dir).filePath(name + "_requests.txt"));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        for (const auto& r : m_service.requests())
            out.write(r.method + ' ' + r.target + '\n');
    }

    // The cache is declared last and so destroyed first, while the documents folder, HTTP service
    // and fake server it works with still exist.
    FakeService m_service;
    HttpService m_http;
    std::unique_ptr<QTemporaryDir> m_docs;
    std::unique_ptr<IconCacheManager> m_cache;
};

QTEST_GUILESS_MAIN(TestIconCacheManager)
#include "tst_icon_cache_manager.moc"
