#include "nodes/config_template.h"

#include "nodes/json_text.h"

#include <QFile>
#include <QHash>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>
#include <stdexcept>

namespace tarnix {

namespace {

// Copies a string literal starting at text[i] (a double quote) into out; returns the index after it.
qsizetype copyString(const QString& text, qsizetype i, QString& out) {
    const qsizetype n = text.size();
    out += text[i++];
    while (i < n) {
        const QChar c = text[i];
        out += c;
        ++i;
        if (c == QLatin1Char('\\') && i < n) {
            out += text[i++];
        } else if (c == QLatin1Char('"')) {
            break;
        }
    }
    return i;
}

QString stripTrailingCommas(const QString& text) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('"')) {
            i = copyString(text, i, out);
            continue;
        }
        if (c == QLatin1Char(',')) {
            qsizetype j = i + 1;
            while (j < n && text[j].isSpace())
                ++j;
            if (j < n && (text[j] == QLatin1Char('}') || text[j] == QLatin1Char(']'))) {
                ++i; // drop the comma, keep the white space
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

QHash<QString, nlohmann::ordered_json>& cache() {
    static QHash<QString, nlohmann::ordered_json> c;
    return c;
}

} // namespace

QString stripJsonCommentsAndTrailingCommas(const QString& text) {
    return stripTrailingCommas(stripJsonComments(text));
}

nlohmann::ordered_json parseJsonWithComments(const QString& text) {
    nlohmann::ordered_json value;
    try {
        value = nlohmann::ordered_json::parse(stripJsonCommentsAndTrailingCommas(text).toStdString());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("invalid JSON: ") + e.what());
    }
    if (!value.is_object())
        throw std::runtime_error("the top level is not a JSON object");
    return value;
}

QString ConfigTemplate::defaultPath() {
    return QStringLiteral(":/assets/js/v2ray_config.json");
}

namespace {
struct ParseOutcome {
    nlohmann::ordered_json value;
    std::string failure;
};
} // namespace

QCoro::Task<nlohmann::ordered_json> ConfigTemplate::load(QString path) {
    if (path.isEmpty())
        path = defaultPath();
    if (cache().contains(path))
        co_return cache().value(path);
    QString text;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + path.toStdString() + ": " +
                                     file.errorString().toStdString());
        text = QString::fromUtf8(file.readAll());
    }
    // Parsed on a worker; its failure comes back as a message, not across the thread.
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto parse = [text] {
        ParseOutcome o;
        try {
            o.value = parseJsonWithComments(text);
        } catch (const std::exception& e) {
            o.failure = e.what();
        }
        return o;
    };
    QFuture<ParseOutcome> future = QtConcurrent::run(parse);
    ParseOutcome outcome = co_await future;
    if (!outcome.failure.empty())
        throw std::runtime_error(outcome.failure);
    cache().insert(path, outcome.value);
    co_return std::move(outcome.value);
}

void ConfigTemplate::clearCache() {
    cache().clear();
}

} // namespace tarnix
