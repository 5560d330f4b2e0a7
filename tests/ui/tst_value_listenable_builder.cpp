// Builders over two and three observable values rebuild whenever any of them changes, with the
// current value of each, and keep the fixed child.
#undef QT_NO_CAST_FROM_ASCII
#include "ui/value_listenable_builder.h"

#include <QLabel>
#include <QPointer>
#include <QTest>

using namespace tarnix;

// Changes observable values one at a time and checks the widget that the builder callback produced
// after each change. The callback runs once on construction and again inside setValue() when a
// value differs, so text and counts can be compared without an event loop; only deletion of a
// replaced widget has to be polled for.
class TestValueListenableBuilder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dualRebuildsOnEitherValue();
    void tripleSeesEveryCurrentValue();
    void sameValueDoesNotRebuild();
};

void TestValueListenableBuilder::dualRebuildsOnEitherValue() {
    ValueNotifier<int> a(1);
    ValueNotifier<QString> b("x");
    QLabel* label = nullptr;
    DualValueListenableBuilder<int, QString> builder(
        a, b, [&](QWidget* parent, const int& av, const QString& bv, QWidget*) -> QWidget* {
            // Returning the same label on each build shows that a reused widget is kept and not
            // deleted as a predecessor.
            if (!label)
                label = new QLabel(parent);
            label->setText(QString::number(av) + bv);
            return label;
        });
    QCOMPARE(label->text(), QString("1x"));
    a.setValue(2);
    QCOMPARE(label->text(), QString("2x"));
    b.setValue("y");
    QCOMPARE(label->text(), QString("2y"));
    // One build on construction plus one for each of the two changes.
    QCOMPARE(builder.buildCount(), 3);
    QCOMPARE(builder.built(), label);
}

void TestValueListenableBuilder::tripleSeesEveryCurrentValue() {
    ValueNotifier<int> a(1), b(2), c(3);
    auto* child = new QLabel("child");
    QPointer<QWidget> previous;
    QPointer<QWidget> firstBuilt;
    QString seen;
    bool childPassed = true;
    TripleValueListenableBuilder<int, int, int> builder(
        a, b, c,
        [&](QWidget* parent, const int& x, const int& y, const int& z, QWidget* fixed) -> QWidget* {
            seen = QString("%1%2%3").arg(x).arg(y).arg(z);
            // Accumulates over all builds, so one call without the fixed child fails the test.
            childPassed = childPassed && fixed == child;
            // A new widget each time: the previous one goes.
            return new QLabel(seen, parent);
        },
        child);
    firstBuilt = builder.built();
    c.setValue(9);
    // Only c changed, from 3 to 9; a and b still arrive as 1 and 2.
    QCOMPARE(seen, QString("129"));
    QTRY_VERIFY(!firstBuilt);
    QCOMPARE(qobject_cast<QLabel*>(builder.built())->text(), QString("129"));
    QCOMPARE(child->parent(), &builder);
    QVERIFY(childPassed);
}

void TestValueListenableBuilder::sameValueDoesNotRebuild() {
    ValueNotifier<int> a(1), b(2);
    DualValueListenableBuilder<int, int> builder(
        a, b, [](QWidget*, const int&, const int&, QWidget*) -> QWidget* { return nullptr; });
    // Equal to the initial value, so the count stays at the one build from construction.
    a.setValue(1);
    QCOMPARE(builder.buildCount(), 1);
}

QTEST_MAIN(TestValueListenableBuilder)
#include "tst_value_listenable_builder.moc"
