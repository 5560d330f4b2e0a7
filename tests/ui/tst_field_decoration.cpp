// The shared field decoration: the label with its required mark, the hint, the inner spacing, and
// the outline colour for normal, focused and error states, read from a grab of the real field.
#undef QT_NO_CAST_FROM_ASCII
#include "support/ui_fakes/ui_fakes.h"
#include "ui/field_decoration.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;

// Checks the decoration in two stages: the values that fieldDecoration() computes from its
// options, and then what a DecoratedField built from them shows. The label test needs no visible
// window, while the outline test shows one, sets focus and error, and reads pixels from a grab.
// Expected colours come from the decoration itself, so a change of theme does not break the rows.
class TestFieldDecoration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void labelAndRequiredMark_data();
    void labelAndRequiredMark();
    void outlineFollowsFocusAndError_data();
    void outlineFollowsFocusAndError();
};

void TestFieldDecoration::labelAndRequiredMark_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("shown");
    QTest::newRow("required") << "Address" << true << "Address *";
    QTest::newRow("optional") << "Port" << false << "Port";
    QTest::newRow("no label, required: no lone mark") << "" << true << "";
    QTest::newRow("no label") << "" << false << "";
}

void TestFieldDecoration::labelAndRequiredMark() {
    QFETCH(QString, label);
    QFETCH(bool, required);
    QFETCH(QString, shown);
    OverlayWindow w;
    const InputDecoration d =
        fieldDecoration(w.page, {.label = label, .hint = "example.com", .required = required});
    QCOMPARE(d.labelText, shown);
    QCOMPARE(d.radius, 12);
    QCOMPARE(d.contentPadding, QMargins(12, 8, 12, 8));
    QVERIFY(d.filled);
    QCOMPARE(d.focusedBorderColor, w.host->theme().primary);
    auto* editor = new QLineEdit;
    DecoratedField field(d, editor);
    // With nothing to show, the field must have no label widget at all, not an empty one.
    QCOMPARE(field.label() != nullptr, !shown.isEmpty());
    if (field.label())
        QCOMPARE(field.label()->text(), shown);
    QCOMPARE(editor->placeholderText(), QString("example.com"));
}

// The last row sets the precedence: with both states on, the error colour wins over the focus
// colour.
void TestFieldDecoration::outlineFollowsFocusAndError_data() {
    QTest::addColumn<bool>("focused");
    QTest::addColumn<bool>("error");
    QTest::addColumn<QString>("role");
    QTest::newRow("normal") << false << false << "normal";
    QTest::newRow("focused") << true << false << "focused";
    QTest::newRow("error") << false << true << "error";
    QTest::newRow("focused with error") << true << true << "error";
}

void TestFieldDecoration::outlineFollowsFocusAndError() {
    QFETCH(bool, focused);
    QFETCH(bool, error);
    QFETCH(QString, role);
    OverlayWindow w;
    auto* layout = new QVBoxLayout(w.page);
    const InputDecoration d = fieldDecoration(w.page, {.label = "Address", .hint = "host"});
    auto* editor = new QLineEdit;
    auto* field = new DecoratedField(d, editor, w.page);
    // A second focusable widget, so that the unfocused rows have somewhere else to put the focus.
    auto* other = new QLineEdit(w.page);
    layout->addWidget(field);
    layout->addWidget(other);
    layout->addStretch();
    QVERIFY(w.show());
    QApplication::setActiveWindow(&w.window);
    (focused ? static_cast<QWidget*>(editor) : other)->setFocus();
    // Waits for either outcome, since focus changes may need the event loop to run.
    QTRY_COMPARE(editor->hasFocus(), focused);
    if (error)
        field->setErrorText("Invalid address");
    QCOMPARE(field->errorLabel()->isVisible(), error);
    // Mirrors the precedence of the rows: error first, then focus, then the normal border.
    const QColor expected = role == "error"     ? d.errorColor
                            : role == "focused" ? d.focusedBorderColor
                                                : d.borderColor;
    QCOMPARE(field->currentBorderColor(), expected);
    // Pixels are read below at the widget's logical coordinates, which match the image at a device
    // pixel ratio of 1.
    const QImage shot = field->grab().toImage();
    const QRect box = field->boxRect();
    // The outline at the middle of the top edge, the fill just inside the box.
    QCOMPARE(shot.pixelColor(box.center().x(), box.top()).name(), expected.name());
    // Four pixels in is past the outline but short of the 12 of padding where the text starts, and
    // half height keeps clear of the rounded corners. name() gives only red, green and blue, so
    // alpha is not compared.
    QCOMPARE(shot.pixelColor(box.left() + 4, box.center().y()).name(), d.fillColor.name());
    // The text sits 12 in from the sides of the box (plus the outline).
    QVERIFY(editor->geometry().left() - box.left() >= 12);
}

QTEST_MAIN(TestFieldDecoration)
#include "tst_field_decoration.moc"
