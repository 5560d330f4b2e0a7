#pragma once
// The text of a caught failure, for a log line or a message. The program's own exceptions carry
// UTF-8 (QString::toStdString), so what() is read as UTF-8 on every platform.
#include <QString>
#include <exception>

namespace tarnix {

QString errorText(const std::exception& e);

// A stored failure: its what() when it is a std::exception, "unknown error" for anything else
// thrown, and an empty text for no failure at all.
QString errorText(const std::exception_ptr& error);

} // namespace tarnix
