// Auto-start through the registry tool: the real "reg" stand-in over a registry file, with the
// recording runner in front of it to see the exact arguments and to make reg fail on purpose. And
// the program's own switch on this desktop: the autostart entry the session starts at login.
#undef QT_NO_CAST_FROM_ASCII
#include "platform/json_file_registry.h"
#include "platform/process_runner.h"
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"
#include "services/auto_start_service.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/platform_fakes/recording_command_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tarnix;
using fakes::RecordingCommandRunner;
using testkit::await;

namespace {
// Written without the root key: the registry object takes it in this form, while the reg command
// line needs "HKCU\" put in front.
const std::string kRunSubKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// AddExit5 and DeleteExit5 break one subcommand and leave the others working; ToolMissing makes
// every reg call fail to start.
enum class Fault { None, AddExit5, DeleteExit5, ToolMissing };
} // namespace

Q_DECLARE_METATYPE(Fault)

class TestAutoStartService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        QVERIFY(m_dir.isValid());
        // Must come before the registry object is made, or the Run value of the previous row could
        // be loaded as this row's starting state.
        QFile::remove(registryPath());
        m_registry = std::make_unique<platform::JsonFileRegistry>(registryPath().toStdString());
        m_standIn = std::make_unique<platform::StandInCommandRunner>(*m_registry, m_dns, m_local);
        m_recorder = std::make_unique<RecordingCommandRunner>(m_standIn.get());
    }

    void steps_data() {
        QTest::addColumn<QString>("exePath");
        QTest::addColumn<QString>("seeded"); // a Run value already there; empty: none
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QStringList>("steps"); // "on", "off" or "query", in order
        // One answer per step, in the same order. For "on" and "off" it says whether the change
        // succeeded, not whether auto-start is now enabled.
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QString>("storedData"); // the Run value afterwards; empty: none
        QTest::addColumn<QString>("logged");     // a line the steps must have logged

        const QString exe = QStringLiteral("C:\\Tarnix\\tarnix.exe");
        const QString spaced = QStringLiteral("C:\\Program Files\\Tarnix App\\tarnix.exe");
        QTest::newRow("enable, then enabled")
            << exe << QString() << Fault::None << QStringList{"query", "on", "query"}
            << QList<bool>{false, true, true} << "\"" + exe + "\""
            << "INFO [AutoStartService] Windows自启动状态：已启用";
        QTest::newRow("disable, then not enabled")
            << exe << QString() << Fault::None << QStringList{"on", "off", "query"}
            << QList<bool>{true, true, false} << QString()
            << "INFO [AutoStartService] Windows自启动状态：未启用";
        // Switching off what is already off counts as success. Since each step may issue only one
        // command, the service has to learn from the failed delete itself that the value was
        // absent.
        QTest::newRow("disable twice") << exe << QString() << Fault::None << QStringList{"on", "off", "off"}
                                       << QList<bool>{true, true, true} << QString()
                                       << "DEBUG [AutoStartService] 注册表项不存在，无需删除";
        QTest::newRow("path with spaces kept whole")
            << spaced << QString() << Fault::None << QStringList{"on", "query"} << QList<bool>{true, true}
            << "\"" + spaced + "\""
            << "DEBUG [AutoStartService] 可执行文件路径：" + spaced;
        // The first query answers true although the value names the old path: in the registry the
        // mere presence of the value counts as enabled. Switching on then replaces it. The desktop
        // entry is stricter, as its table below shows.
        QTest::newRow("moved program: enable overwrites")
            << spaced << "\"D:\\Old\\tarnix.exe\"" << Fault::None << QStringList{"query", "on"}
            << QList<bool>{true, true} << "\"" + spaced + "\""
            << "INFO [AutoStartService] Windows自启动启用成功";
        QTest::newRow("add exit 5") << exe << QString() << Fault::AddExit5 << QStringList{"on", "query"}
                                    << QList<bool>{false, false} << QString()
                                    << "ERROR [AutoStartService] 错误信息：ERROR: Access is denied.";
        // "on" really stores the value and only the delete is refused, so the last query must
        // still say enabled: true, false, true.
        QTest::newRow("delete exit 5")
            << exe << QString() << Fault::DeleteExit5 << QStringList{"on", "off", "query"}
            << QList<bool>{true, false, true} << "\"" + exe + "\""
            << "ERROR [AutoStartService] 删除注册表项失败，返回码：5";
        QTest::newRow("tool missing") << exe << QString() << Fault::ToolMissing
                                      << QStringList{"query", "on", "off"} << QList<bool>{false, false, false}
                                      << QString() << "ERROR [AutoStartService] 检查Windows自启动状态失败";
    }
    void steps() {
        QFETCH(QString, exePath);
        QFETCH(QString, seeded);
        // Written straight into the registry object, past the recorder, so seeding does not add to
        // the calls counted at the end.
        if (!seeded.isEmpty())
            m_registry->write(kRunSubKey, "Tarnix", platform::RegistryValue::ofString(seeded.toStdString()));
        QFETCH(Fault, fault);
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, answers);
        QFETCH(QString, storedData);
        QFETCH(QString, logged);
        switch (fault) {
        case Fault::None:
            break;
        case Fault::AddExit5:
            // The words are matched against the start of the command line, whatever follows. The
            // CR LF ending here is missing from the expected log line, so the service has to trim
            // the tool's output before logging it.
            m_recorder->answer({"reg", "add"},
                               RecordingCommandRunner::exitCode(5, "ERROR: Access is denied.\r\n"));
            break;
        case Fault::DeleteExit5:
            m_recorder->answer({"reg", "delete"},
                               RecordingCommandRunner::exitCode(5, "ERROR: Access is denied.\r\n"));
            break;
        case Fault::ToolMissing:
            m_recorder->answer({"reg"}, RecordingCommandRunner::notStarted());
            break;
        }
        AutoStartService service(*m_recorder, exePath);
        // Starts after the service is built and before the first step, so the captured lines come
        // from the steps.
        testkit::LogCapture log;
        QList<bool> got;
        for (const QString& step : steps) {
            if (step == "query")
                got.append(await(service.isEnabled()));
            else
                got.append(await(service.setEnabled(step == "on")));
        }
        QCOMPARE(got, answers);
        // contains() on a string list compares whole entries, so level, tag and message must all
        // match exactly.
        QVERIFY2(log.entries().contains(logged), qPrintable(log.entries().join('\n')));

        const auto value = m_registry->read(kRunSubKey, "Tarnix");
        QCOMPARE(value.has_value(), !storedData.isEmpty());
        if (value) {
            QCOMPARE(value->type, platform::RegistryType::String);
            QCOMPARE(QString::fromStdString(value->text), storedData);
        }

        // Every call is reg with the exact arguments; the quoted path is one argument.
        const auto calls = m_recorder->calls();
        // Exactly one command per step: no query before a change and no check after it. An extra
        // call would also shift the step-by-step comparison below.
        QCOMPARE(int(calls.size()), int(steps.size()));
        for (int i = 0; i < int(calls.size()); ++i) {
            const auto& c = calls[std::size_t(i)];
            QCOMPARE(c.program, std::string("reg"));
            const std::string run = "HKCU\\" + kRunSubKey;
            std::vector<std::string> expected;
            // The quotes around the path belong to the stored data, not to shell quoting. "/f" on
            // add and delete suppresses the confirmation question, which nobody could answer here.
            if (steps[i] == "query")
                expected = {"query", run, "/v", "Tarnix"};
            else if (steps[i] == "on")
                expected = {"add", run,      "/v", "Tarnix",
                            "/t",  "REG_SZ", "/d", "\"" + exePath.toStdString() + "\"",
                            "/f"};
            else
                expected = {"delete", run, "/v", "Tarnix", "/f"};
            QVERIFY2(c.args == expected, qPrintable(QString::fromStdString(c.argv().back())));
        }
        // Reached only when every check above has passed, so the copy shows the registry after a
        // successful row.
        keepRegistry(QTest::currentDataTag());
    }

    // The switch as the settings page reaches it by default: on this desktop the user's autostart
    // entry, which the session starts at login; off removes it.
    void theProgramsOwnSwitchWritesTheLoginEntry() {
        // instance() is given no path, so the test works out the same one: the XDG config folder,
        // or .config in the home folder when the variable is not set.
        const QString entry = qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + "/.config") +
                              "/autostart/Tarnix.desktop";
        // An entry left from earlier would make the first isEnabled() true.
        QFile::remove(entry);
        AutoStartService& service = AutoStartService::instance();
        QVERIFY(!await(service.isEnabled()));
        QVERIFY(await(service.setEnabled(true)));
        QFile file(entry);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(entry));
        const QByteArray text = file.readAll();
        QVERIFY2(text.startsWith("[Desktop Entry]\n"), text.constData());
        // The line breaks on both sides make this match a whole line, not part of a longer key or
        // value.
        QVERIFY(text.contains("\nType=Application\n"));
        // Plain quotes are enough as long as the program's own path holds none of the characters
        // that need escaping; those are covered by the next test.
        const QByteArray exec = "\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n";
        QVERIFY2(text.contains(exec), text.constData());
        QVERIFY(await(service.isEnabled()));
        QVERIFY(await(service.setEnabled(false)));
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!await(service.isEnabled()));
    }

    // The path is one argument of Exec, whatever it holds (the entry's quoting and escaping rules).
    void desktopExecQuotesThePath_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/opt/Tarnix/tarnix"
                               << "\"/opt/Tarnix/tarnix\"";
        QTest::newRow("spaces") << "/home/a b/Tarnix App/tarnix"
                                << "\"/home/a b/Tarnix App/tarnix\"";
        // Two layers apply. Inside the quotes a dollar sign, backtick or double quote gets a
        // backslash, and the entry's string rule then doubles that backslash: $ becomes \$ and
        // then \\$. The C++ literal doubles them once more.
        QTest::newRow("shell characters") << "/opt/$x`y`\"z/tarnix"
                                          << "\"/opt/\\\\$x\\\\`y\\\\`\\\\\"z/tarnix\"";
        // One backslash becomes two by the quoting rule and four by the string rule, hence eight
        // in the literal.
        QTest::newRow("backslash") << "/opt/a\\b/tarnix"
                                   << "\"/opt/a\\\\\\\\b/tarnix\"";
        // A single percent sign would start a field code such as %f, so a literal one is written
        // twice.
        QTest::newRow("field code sign") << "/opt/100%/tarnix"
                                         << "\"/opt/100%%/tarnix\"";
    }
    void desktopExecQuotesThePath() {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(AutoStartService::desktopExecValue(path), exec);
    }

    // What is already there decides the answer; a folder that cannot be written is a failure and
    // leaves nothing behind.
    void desktopEntryStates_data() {
        QTest::addColumn<QByteArray>("existing"); // the entry before; empty: none
        QTest::addColumn<bool>("blocked");        // a file where the autostart folder belongs
        QTest::addColumn<bool>("enabledBefore");
        QTest::addColumn<bool>("enableAnswer");
        QTest::newRow("none") << QByteArray() << false << false << true;
        QTest::newRow("ours") << AutoStartService::desktopEntryText("/opt/Tarnix/tarnix") << false << true
                              << true;
        // The entry exists but its Exec names another path, so it does not count as enabled;
        // switching on rewrites it for this program.
        QTest::newRow("a moved copy's")
            << AutoStartService::desktopEntryText("/old/place/tarnix") << false << false << true;
        // Hidden=true tells the desktop to treat the entry as deleted, so its presence alone must
        // not count. Switching on has to remove that line as well.
        QTest::newRow("ours, switched off by the desktop")
            << AutoStartService::desktopEntryText("/opt/Tarnix/tarnix") + "Hidden=true\n"
            << false << false << true;
        QTest::newRow("folder cannot be made") << QByteArray() << true << false << false;
    }
    void desktopEntryStates() {
        QFETCH(QByteArray, existing);
        QFETCH(bool, blocked);
        QFETCH(bool, enabledBefore);
        QFETCH(bool, enableAnswer);
        QTemporaryDir config;
        const QString folder = config.filePath("autostart");
        const QString entry = folder + "/Tarnix.desktop";
        // A plain file under the folder's name makes creating the folder fail for every user, even
        // one whom permission bits would not stop.
        if (blocked) {
            QFile block(folder);
            QVERIFY(block.open(QIODevice::WriteOnly));
        } else if (!existing.isEmpty()) {
            // Made only when an entry is put in. In the "none" row the folder is absent, so the
            // service has to create it itself.
            QVERIFY(QDir().mkpath(folder));
            QFile file(entry);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(existing);
        }
        // Two paths select the desktop entry form of the service; the registry form takes a
        // command runner first.
        AutoStartService service(entry, "/opt/Tarnix/tarnix");
        testkit::LogCapture log;
        QCOMPARE(await(service.isEnabled()), enabledBefore);
        QCOMPARE(await(service.setEnabled(true)), enableAnswer);
        QCOMPARE(await(service.isEnabled()), enableAnswer);
        if (!enableAnswer) {
            QVERIFY(!QFileInfo(folder).isDir());
            QVERIFY(log.entries().join('\n').contains("ERROR [AutoStartService]"));
            return;
        }
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compares the whole text, so a leftover Hidden line or an old Exec path would be noticed.
        QCOMPARE(file.readAll(), AutoStartService::desktopEntryText("/opt/Tarnix/tarnix"));
        QVERIFY(await(service.setEnabled(false)));
        QVERIFY(!QFile::exists(entry));
    }

private:
    QString registryPath() const { return m_dir.filePath(QStringLiteral("registry.json")); }
    void keepRegistry(const QString& tag) {
        const QString dir = tarnix::testkit::artifactDir();
        if (dir.isEmpty() || !QFile::exists(registryPath()))
            return;
        QString name = tag;
        // Each run of other characters becomes one underscore: "enable, then enabled" gives
        // enable_then_enabled_registry.json.
        name.replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
        const QString target = QDir(dir).filePath(name + "_registry.json");
        // QFile::copy does not overwrite, so a copy from an earlier run would otherwise stay in
        // place.
        QFile::remove(target);
        QFile::copy(registryPath(), target);
    }

    QTemporaryDir m_dir;
    platform::StandInDnsCache m_dns;
    platform::ProcessRunner m_local;
    std::unique_ptr<platform::JsonFileRegistry> m_registry;
    std::unique_ptr<platform::StandInCommandRunner> m_standIn;
    std::unique_ptr<RecordingCommandRunner> m_recorder;
};

QTEST_GUILESS_MAIN(TestAutoStartService)
#include "tst_auto_start_service.moc"
