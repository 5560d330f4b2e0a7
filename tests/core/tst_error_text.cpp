// The text of a caught failure: what() read as UTF-8, whether the failure is at hand or stored, and
// a failure that is not a std::exception named as unknown.
#include "core/error_text.h"

#include <QTest>
#include <stdexcept>

Q_DECLARE_METATYPE(std::exception_ptr)

using namespace tarnix;

class TestErrorText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void textOfAFailure_data();
    void textOfAFailure();
    void storedFailure_data();
    void storedFailure();
};

void TestErrorText::textOfAFailure_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("ascii") << QStringLiteral("connection refused");
    // The program's own failures carry texts made by QString::toStdString: they must come back whole.
    QTest::newRow("chinese") << QStringLiteral("连接超时：端口 7899 被占用");
    QTest::newRow("persian and emoji") << QStringLiteral("خطا در اتصال 🚫");
    QTest::newRow("empty") << QString();
}

void TestErrorText::textOfAFailure() {
    QFETCH(QString, message);
    const std::runtime_error failure(message.toStdString());
    QCOMPARE(errorText(failure), message);
    const std::exception& asBase = failure;
    QCOMPARE(errorText(asBase), message);
}

void TestErrorText::storedFailure_data() {
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << std::exception_ptr() << QString();
    QTest::newRow("runtime error") << std::make_exception_ptr(std::runtime_error("节点不可用: timeout"))
                                   << QStringLiteral("节点不可用: timeout");
    QTest::newRow("logic error") << std::make_exception_ptr(std::invalid_argument("bad port"))
                                 << QStringLiteral("bad port");
    QTest::newRow("not an exception") << std::make_exception_ptr(42) << QStringLiteral("unknown error");
    QTest::newRow("a thrown text") << std::make_exception_ptr("text") << QStringLiteral("unknown error");
}

void TestErrorText::storedFailure() {
    QFETCH(std::exception_ptr, error);
    QFETCH(QString, text);
    QCOMPARE(errorText(error), text);
}

QTEST_GUILESS_MAIN(TestErrorText)
#include "tst_error_text.moc"
