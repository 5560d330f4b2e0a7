// Every golden configuration of the builder is one the core accepts (`run -test` through the shim).
#include "support/core_kit/core_kit.h"
#include "support/engine_test_support.h"

#include <QDir>
#include <QTest>

using namespace tarnix::testkit;

// Gives each JSON file of the golden directory its own data row and asks configAccepted about it,
// printing the collected output on refusal.
class TestGoldenAccepted : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void accepted_data() {
        QTest::addColumn<QString>("file");
        const QStringList files =
            QDir(goldenDir()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        // The stage tests name 16 built configurations and one custom node input in the golden
        // directory, 17 files, so a lower count means goldens are missing.
        QVERIFY(files.size() >= 17);
        for (const QString& f : files)
            QTest::newRow(qPrintable(f)) << f;
    }
    void accepted() {
        QFETCH(QString, file);
        const Json config = readJsonFile(goldenDir() + QLatin1Char('/') + file);
        QVERIFY(config.is_object());
        QString output;
        QVERIFY2(tarnix::corekit::configAccepted(config, &output), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestGoldenAccepted)
#include "tst_core_config_builder_e2e.moc"
