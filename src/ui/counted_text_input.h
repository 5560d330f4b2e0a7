#pragma once
// A multi-line text box of at most 800 characters that keeps only what its allow pattern matches,
// whether typed, pasted or dropped, with a clear button (while not empty) in the top right corner
// and a "n/800" badge in the bottom right one. It fills the height its parent gives it.
#include "ui/field_decoration.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tarnix {

class DecoratedField;

// The editor itself: filters every insertion through the pattern and the length limit.
class FilteredPlainTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    FilteredPlainTextEdit(QRegularExpression allow, int maxLength, QWidget* parent = nullptr);

    // What an insertion keeps: the pattern's matches of the text, cut to the room left.
    QString filtered(const QString& inserted) const;
    int maxLength() const { return m_maxLength; }
    // Characters (code points), the way the counter shows them.
    static int characterCount(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;

private:
    void insertFiltered(const QString& text);

    QRegularExpression m_allow;
    int m_maxLength;
};

class CountedTextInput : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 800;

    CountedTextInput(const QString& hint, QRegularExpression allow, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    FilteredPlainTextEdit* editor() const { return m_editor; }
    DecoratedField* field() const { return m_field; }
    QPushButton* clearButton() const { return m_clear; }
    QLabel* counter() const { return m_counter; }

Q_SIGNALS:
    void textChanged(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void placeOverlays();

    FilteredPlainTextEdit* m_editor;
    DecoratedField* m_field;
    QPushButton* m_clear;
    QLabel* m_counter;
};

} // namespace tarnix
