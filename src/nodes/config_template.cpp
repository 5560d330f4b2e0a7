/*
 * Turns core configuration text, JSON that may hold comments and trailing commas, into an
 * ordered_json object. The text passes through stripJsonComments, then stripTrailingCommas, then
 * the strict nlohmann parser. ConfigTemplate::load runs this chain on a worker and keeps the
 * result in a process-wide cache keyed by path, so a later load answers with a copy and needs
 * neither file nor parser. A failure is thrown before the cache is filled, so the next load of
 * that path tries again.
 */
#include "nodes/config_template.h"

#include "core/app_logger.h"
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
        // The character after a backslash is copied unseen, so the inner quote of "a\"b" does not
        // end the literal. A literal without a closing quote is copied to the end of the text.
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
            // j only looks ahead past white space while i moves on by one, so [1, 2, ] becomes [1,
            // 2 ].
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
    // Comments go first: one standing between a comma and its closing bracket would hide the
    // bracket from the look-ahead, and the comma would stay.
    return stripTrailingCommas(stripJsonComments(text));
}

namespace {

// Decodes text already cleaned of comments and trailing commas.
nlohmann::ordered_json parseCleanedJson(const QString& cleaned) {
    nlohmann::ordered_json value;
    try {
        value = nlohmann::ordered_json::parse(cleaned.toStdString());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("invalid JSON: ") + e.what());
    }
    // Valid JSON such as [1] or null gets through the parser and is refused here.
    if (!value.is_object())
        throw std::runtime_error("the top level is not a JSON object");
    return value;
}

} // namespace

nlohmann::ordered_json parseJsonWithComments(const QString& text) {
    return parseCleanedJson(stripJsonCommentsAndTrailingCommas(text));
}

QString ConfigTemplate::defaultPath() {
    return QStringLiteral(":/assets/js/v2ray_config.json");
}

namespace {
struct ParseOutcome {
    nlohmann::ordered_json value;
    qsizetype cleanedLength = 0;
    std::string failure;
};

void logTemplateRead(const QString& message) {
    AppLogger::instance().debug(message, QStringLiteral("v2rayparser"));
}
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
    logTemplateRead(QStringLiteral("默认配置文件原始大小: ") + QString::number(text.size()) +
                    QStringLiteral("字符"));
    // Parsed on a worker; its failure comes back as a message, not across the thread.
    // Named, not inside the co_await: see CONTRIBUTING.md, "Awaiting and stopping".
    auto parse = [text] {
        ParseOutcome o;
        try {
            const QString cleaned = stripJsonCommentsAndTrailingCommas(text);
            // Set before the parser runs, so that the length can be logged even when parsing
            // fails.
            o.cleanedLength = cleaned.size();
            o.value = parseCleanedJson(cleaned);
        } catch (const std::exception& e) {
            o.failure = e.what();
        }
        return o;
    };
    QFuture<ParseOutcome> future = QtConcurrent::run(parse);
    ParseOutcome outcome = co_await future;
    logTemplateRead(QStringLiteral("清理JSON注释和无效字符后默认配置大小: ") +
                    QString::number(outcome.cleanedLength) + QStringLiteral("字符"));
    if (!outcome.failure.empty())
        throw std::runtime_error(outcome.failure);
    logTemplateRead(QStringLiteral("JSON解析完成,对象类型: ") + QLatin1String(outcome.value.type_name()));
    // The cache takes its own copy before the value is moved out, so a caller's changes to the
    // answer never reach the cached template.
    cache().insert(path, outcome.value);
    co_return std::move(outcome.value);
}

void ConfigTemplate::clearCache() {
    cache().clear();
}

} // namespace tarnix
