// The counted text input: the counter and the clear button follow the text; typed, pasted and
// entered text keeps only what the allow pattern matches, and never more than 800 characters.
#undef QT_NO_CAST_FROM_ASCII
#include "support/ui_fakes/ui_fakes.h"
#include "ui/counted_text_input.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;

namespace {

// The characters of share links and lists of them.
const QRegularExpression kLinkCharacters(QStringLiteral("[A-Za-z0-9:/?#\\[\\]@!$&'()*+,;=%._~\\-\\n]"));

} // namespace

// Drives the input the way a user does, with key, mouse, clipboard and input method events, and
// then reads back the text, the counter and the clear button. Qt Test calls init() before each
// test function and each data row and cleanup() after it, so the tests share no text, cursor or
// focus. Functions ending in _data fill the rows that the function of the same base name reads
// with QFETCH. Two tests add a second input with another pattern to the same page and move the
// focus to it.
class TestCountedTextInput : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup() { m_w.reset(); }

    void emptyShowsZeroAndNoClearButton();
    void typingUpdatesCounterAndClearEmpties();
    void rejectedCharacterChangesNothing_data();
    void rejectedCharacterChangesNothing();
    void pasteKeepsOnlyAllowedUpToTheLimit_data();
    void pasteKeepsOnlyAllowedUpToTheLimit();
    void limitCountsCharactersNotHalves();
    void enterFollowsThePattern();
    void overlaysSitInTheRightCorners();

private:
    void paste(const QString& text);
    std::unique_ptr<OverlayWindow> m_w;
    // The page owns the input through its layout, so this plain pointer is valid only between
    // init() and cleanup().
    CountedTextInput* m_input = nullptr;
};

// The order matters: a widget gets keyboard focus only in a shown, active window, and the key
// events of the tests rely on that focus. Focus can arrive later through the event loop, so it is
// waited for instead of checked once.
void TestCountedTextInput::init() {
    m_w = std::make_unique<OverlayWindow>();
    auto* layout = new QVBoxLayout(m_w->page);
    m_input = new CountedTextInput("vless://...", kLinkCharacters, m_w->page);
    layout->addWidget(m_input);
    QVERIFY(m_w->show());
    QApplication::setActiveWindow(&m_w->window);
    m_input->editor()->setFocus();
    QTRY_VERIFY(m_input->editor()->hasFocus());
}

// Goes through the clipboard and the shortcut, so the editor's own paste handling runs, which
// setText() would not exercise. It replaces what the clipboard held, and the editor must already
// have focus.
void TestCountedTextInput::paste(const QString& text) {
    QApplication::clipboard()->setText(text);
    QTest::keyClick(m_input->editor(), Qt::Key_V, Qt::ControlModifier);
}

void TestCountedTextInput::emptyShowsZeroAndNoClearButton() {
    QCOMPARE(m_input->counter()->text(), QString("0/800"));
    QVERIFY(m_input->counter()->isVisible());
    QVERIFY(!m_input->clearButton()->isVisible());
    QCOMPARE(m_input->editor()->placeholderText(), QString("vless://..."));
}

void TestCountedTextInput::typingUpdatesCounterAndClearEmpties() {
    QTest::keyClicks(m_input->editor(), "ss://abc");
    QCOMPARE(m_input->text(), QString("ss://abc"));
    QCOMPARE(m_input->counter()->text(), QString("8/800"));
    QVERIFY(m_input->clearButton()->isVisible());
    QTest::mouseClick(m_input->clearButton(), Qt::LeftButton);
    QCOMPARE(m_input->text(), QString());
    QCOMPARE(m_input->counter()->text(), QString("0/800"));
    QVERIFY(!m_input->clearButton()->isVisible());
}

void TestCountedTextInput::rejectedCharacterChangesNothing_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("space") << " ";
    QTest::newRow("CJK") << "中";
    QTest::newRow("quote") << "\"";
    QTest::newRow("angle bracket") << "<";
}

void TestCountedTextInput::rejectedCharacterChangesNothing() {
    QFETCH(QString, typed);
    // Twelve characters that the pattern allows, which is where "12/800" at the end comes from.
    m_input->setText("vmess://abcd");
    // With part of the text selected: a rejected key must not delete the selection either.
    QTextCursor c = m_input->editor()->textCursor();
    c.setPosition(8);
    c.setPosition(10, QTextCursor::KeepAnchor);
    m_input->editor()->setTextCursor(c);
    // Typed as a key, and committed by an input method.
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, typed);
    // The key code is 0, so the event says what was typed through its text alone. It is sent
    // directly to the editor.
    QApplication::sendEvent(m_input->editor(), &key);
    QCOMPARE(m_input->text(), QString("vmess://abcd"));
    // An input method commit reaches the editor as a different event from a key press, so the
    // filter has to hold there too.
    QInputMethodEvent commit;
    commit.setCommitString(typed);
    QApplication::sendEvent(m_input->editor(), &commit);
    QCOMPARE(m_input->text(), QString("vmess://abcd"));
    // Checked after both events: the text could be unchanged while the selection was lost.
    QCOMPARE(m_input->editor()->textCursor().selectedText(), QString("ab"));
    QCOMPARE(m_input->counter()->text(), QString("12/800"));
}

void TestCountedTextInput::pasteKeepsOnlyAllowedUpToTheLimit_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("after");
    QTest::newRow("1000 allowed keep 800") << "" << QString(1000, 'a') << QString(800, 'a');
    // The two spaces, the tab and the CJK character go, and the characters around them close up.
    QTest::newRow("disallowed dropped") << ""
                                        << "ss://a b\tc 中"
                                        << "ss://abc";
    // 795 characters leave room for 5, so only "abcde" of the ten pasted letters is kept.
    QTest::newRow("fills the room left") << QString(795, 'x') << "abcdefghij" << QString(795, 'x') + "abcde";
    QTest::newRow("no room") << QString(800, 'x') << "abc" << QString(800, 'x');
    // "\r\n" must give one newline, not two, and a lone "\r" also counts as a line end.
    QTest::newRow("CRLF lines become newlines") << ""
                                                << "a\r\nb\rc"
                                                << "a\nb\nc";
}

void TestCountedTextInput::pasteKeepsOnlyAllowedUpToTheLimit() {
    QFETCH(QString, before);
    QFETCH(QString, pasted);
    QFETCH(QString, after);
    m_input->setText(before);
    // The paste lands at the cursor, and the expected texts have the pasted part after the
    // existing one.
    m_input->editor()->moveCursor(QTextCursor::End);
    paste(pasted);
    QCOMPARE(m_input->text(), after);
    // size() counts UTF-16 units, which equals the character count here because no expected text
    // holds a surrogate pair.
    QCOMPARE(m_input->counter()->text(), QString("%1/800").arg(after.size()));
}

void TestCountedTextInput::limitCountsCharactersNotHalves() {
    // A pattern that allows everything; emoji are two UTF-16 units each.
    auto* all = new CountedTextInput(QString(), QRegularExpression(QStringLiteral("[\\s\\S]")), m_w->page);
    m_w->page->layout()->addWidget(all);
    all->show();
    all->editor()->setFocus();
    QTRY_VERIFY(all->editor()->hasFocus());
    QString emoji;
    // One more than the limit: 801 emoji are 1602 units, of which 800 emoji, or 1600 units, must
    // stay.
    for (int i = 0; i < 801; ++i)
        emoji += QString::fromUcs4(U"\U0001F600", 1);
    QApplication::clipboard()->setText(emoji);
    QTest::keyClick(all->editor(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(all->counter()->text(), QString("800/800"));
    QCOMPARE(all->text().size(), 1600);
    // A high surrogate at the end would mean that the cut fell inside a pair.
    QVERIFY(!all->text().back().isHighSurrogate());
}

// Enter is filtered like any other input: kLinkCharacters contains "\n", so Return adds a line
// there, while "[a-z]" does not match it.
void TestCountedTextInput::enterFollowsThePattern() {
    QTest::keyClicks(m_input->editor(), "a");
    QTest::keyClick(m_input->editor(), Qt::Key_Return);
    QTest::keyClicks(m_input->editor(), "b");
    QCOMPARE(m_input->text(), QString("a\nb"));
    // Without newlines in the pattern, Enter adds nothing.
    auto* oneLine = new CountedTextInput(QString(), QRegularExpression(QStringLiteral("[a-z]")), m_w->page);
    m_w->page->layout()->addWidget(oneLine);
    oneLine->show();
    oneLine->editor()->setFocus();
    QTRY_VERIFY(oneLine->editor()->hasFocus());
    QTest::keyClicks(oneLine->editor(), "a");
    QTest::keyClick(oneLine->editor(), Qt::Key_Return);
    QCOMPARE(oneLine->text(), QString("a"));
}

void TestCountedTextInput::overlaysSitInTheRightCorners() {
    m_input->setText("abc");
    // boxRect() is in the field's own coordinates, while geometry() is in those of the parent.
    // Moving the box by the field's position makes the two comparable.
    const QRect box = m_input->field()->boxRect().translated(m_input->field()->pos());
    const QRect clear = m_input->clearButton()->geometry();
    const QRect counter = m_input->counter()->geometry();
    QCOMPARE(clear.top(), box.top() + 8);
    QCOMPARE(clear.right(), box.right() - 8);
    QCOMPARE(counter.bottom(), box.bottom() - 8);
    QCOMPARE(counter.right(), box.right() - 8);
    QVERIFY(clear.width() >= 48 && clear.height() >= 28);
    // The input fills the height it is given.
    QVERIFY(m_input->height() > 400);
}

QTEST_MAIN(TestCountedTextInput)
#include "tst_counted_text_input.moc"
