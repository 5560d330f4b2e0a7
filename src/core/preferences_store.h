#pragma once
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

namespace tarnix {

// The key-value preferences store: typed string, bool, int and string-list values in one JSON file
// in the data folder. Every change is written at once and atomically (a whole copy beside the file,
// flushed to disk and renamed over it), so a crash never leaves a torn file. Reads are served from memory. A
// file that no longer decodes is renamed aside ("<file>.corrupt-<ms>") with a WARN line and the store starts
// empty. The file is readable by the user only.
class PreferencesStore : public QObject {
    Q_OBJECT
public:
    // The shared store in the program's data folder ("preferences.json").
    static PreferencesStore& instance();
    // The shared store's file, without opening it.
    static QString defaultFilePath();
    // What follows the file's name in the name of a write's temporary copy ("<file>.tarnix-write-"
    // and random letters and digits): a name no person would give a file.
    static constexpr const char* kTemporaryCopyMarker = ".tarnix-write-";
    // Removes the temporary copies that a write cut short by a kill leaves beside the file: only
    // the names the store gives them, nothing else. Only while no other program can be writing the
    // file. Answers how many went.
    static int removeStaleTemporaryCopies(const QString& filePath);

    explicit PreferencesStore(QString filePath, QObject* parent = nullptr);
    ~PreferencesStore() override;

    QString filePath() const { return m_path; }

    // nullopt when the key is absent or holds a value of another type.
    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<int> getInt(const QString& key) const;
    // Milliseconds since the epoch and other values beyond 32 bits; absent for a number that does
    // not fit a signed 64-bit value.
    std::optional<qint64> getInt64(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;

    // Each answers false (and keeps the previous value) when the file could not be written.
    bool setString(const QString& key, const QString& value);
    bool setBool(const QString& key, bool value);
    bool setInt(const QString& key, int value);
    bool setInt64(const QString& key, qint64 value);
    bool setStringList(const QString& key, const QStringList& value);
    // Sets several text values in one write: afterwards the file holds all of them or, when the
    // write failed (false), none.
    bool setStrings(const QList<std::pair<QString, QString>>& values);
    bool remove(const QString& key);
    // Removes every key for which keep() is false, in one write.
    bool removeIf(const std::function<bool(const QString& key)>& shouldRemove);

    bool contains(const QString& key) const;
    QStringList keys() const;

    // Runs an asynchronous read-modify-write of one key after every earlier one of that key has
    // finished, so that two writers never lose each other's change.
    QCoro::Task<void> serialized(const QString& key, std::function<QCoro::Task<void>()> step);

Q_SIGNALS:
    void changed(const QString& key);

private:
    bool setValue(const QString& key, nlohmann::ordered_json value);
    bool writeFile(const nlohmann::ordered_json& values);
    void load();

    struct KeyQueue;
    QString m_path;
    bool m_readOnly = false; // an unreadable file that could not be set aside is never overwritten
    nlohmann::ordered_json m_values = nlohmann::ordered_json::object();
    QHash<QString, std::shared_ptr<KeyQueue>> m_queues;
};

} // namespace tarnix
