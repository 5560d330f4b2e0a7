#pragma once
#include <QObject>
#include <QString>

namespace tarnix {

// The text behind one input of a page or dialog. A widget shows it and hands edits to the rules; the
// rules replace it when a link fills a form or a paste lands.
class FieldController : public QObject {
    Q_OBJECT
public:
    explicit FieldController(QString text = {}, QObject* parent = nullptr)
        : QObject(parent)
        , m_text(std::move(text)) {}

    const QString& text() const { return m_text; }
    void setText(const QString& text) {
        if (text == m_text)
            return;
        m_text = text;
        Q_EMIT textChanged(m_text);
    }

Q_SIGNALS:
    void textChanged(const QString& text);

private:
    QString m_text;
};

} // namespace tarnix
