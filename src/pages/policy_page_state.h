#pragma once
// The state behind the policy page: loads one document for the interface language, through a
// process-wide cache (one hour per document and language) and shared loads, so that two pages
// opening the same document read it once.
#include "core/attempt.h"
#include "pages/policy_document.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnix {

class HttpService;
class PolicySharedLoad;
namespace platform {
class Clock;
}

// Reads ":/" + path from the program's resources.
std::optional<QByteArray> readPolicyResource(const QString& path);

// Where the page reads its document from; tests replace each reader.
struct PolicySources {
    // Reads an asset ("assets/…"); none when it is missing or unreadable.
    std::function<std::optional<QByteArray>(const QString& path)> readAsset = readPolicyResource;
    // Where a type's document lives; an address that does not start with "assets/" is fetched.
    std::function<QString(PolicyType)> sourceOf = policyAssetPath;
    // Used only for web sources.
    HttpService* http = nullptr;
    const platform::Clock* clock = nullptr; // the default clock when none
    // The interface locale; the current texts' locale when none.
    std::function<LocaleId()> locale;
};

class PolicyPageState : public QObject {
    Q_OBJECT
public:
    using Sources = PolicySources;

    explicit PolicyPageState(PolicyType type, Sources sources = {}, QObject* parent = nullptr);
    ~PolicyPageState() override;

    PolicyType type() const { return m_type; }
    bool isLoading() const { return m_loading; }
    const std::optional<PolicyDocument>& document() const { return m_document; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<PolicyErrorKind>& errorType() const { return m_errorType; }

    // Starts the first load and returns at once; the page shows its spinner meanwhile.
    void initState();
    // Loads the document into this state; a forced load skips the cache and any shared load.
    QCoro::Task<> loadPolicy(bool forceRefresh = false);

    // Reads and decodes one document; throws PolicyLoadException (or PolicyFormatError for wrong
    // value types inside it).
    static QCoro::Task<PolicyDocument> fetchPolicy(PolicyType type, QString localeKey, Sources sources);
    // An http(s) address with "t" set to the hour bucket of now; anything else unchanged.
    static QString addHourBucketQuery(const QString& address, const QDateTime& now);

    // The process-wide tables, emptied for tests.
    static void resetSharedTables();
    static bool hasCachedDocument(const QString& cacheKey);
    static bool hasPendingLoad(const QString& cacheKey);

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> runSharedLoad(std::shared_ptr<PolicySharedLoad> load, PolicyType type,
                                       QString localeKey, QString cacheKey, Sources sources);
    static QCoro::Task<PolicyDocument> awaitShared(std::shared_ptr<PolicySharedLoad> load);

    QString currentLocaleKey() const;
    QDateTime now() const;
    void showDocument(PolicyDocument document);
    void showError(const std::exception_ptr& error);

    PolicyType m_type;
    Sources m_sources;
    bool m_loading = true;
    std::optional<PolicyDocument> m_document;
    std::optional<QString> m_errorMessage;
    std::optional<PolicyErrorKind> m_errorType;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
