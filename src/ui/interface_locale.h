#pragma once
// Puts a language into effect for the whole interface: the program's own texts, the number and date
// formats, the reading direction, and Qt's own standard texts (dialog buttons, context menus).
#include "core/supported_languages.h"

#include <QString>
#include <QStringList>
#include <memory>

class QTranslator;

namespace tarnix {

class InterfaceLocale {
public:
    InterfaceLocale();
    ~InterfaceLocale();
    InterfaceLocale(const InterfaceLocale&) = delete;
    InterfaceLocale& operator=(const InterfaceLocale&) = delete;

    void apply(const LocaleId& locale);

    const LocaleId& applied() const { return m_applied; }
    // The file of Qt's texts in use, empty when Qt speaks English for this language.
    QString qtTranslationFile() const { return m_qtFile; }

    static bool isRightToLeft(const LocaleId& locale);
    static QLocale toQLocale(const LocaleId& locale);
    // Where Qt's translation files are looked for: beside the program first, then Qt's own folder.
    static QStringList qtTranslationDirs();

private:
    LocaleId m_applied;
    QString m_qtFile;
    std::unique_ptr<QTranslator> m_qtTranslator;
};

} // namespace tarnix
