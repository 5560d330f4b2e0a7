#pragma once
#include "core/attempt.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <utility>
#include <vector>

namespace tarnix {

// The key-value preferences store: typed string, bool, int and string-list values in one JSON file
// in the data folder. Reads are served from memory, and a change is there at once. The file is
// written off the event loop: the changes of one pass of the event loop become one write, the
// writes follow each other in order, and each is durable (a whole copy beside the file, flushed to
// disk and renamed over it), so a kill or a power cut never leaves a torn file. Where writes are
// known to fail (the folder cannot be made, or the last write failed), a change is written at once
// instead, so that its caller learns whether it was kept. A file that no longer decodes is renamed
// aside ("<file>.corrupt-<ms>") with a WARN line and the store starts empty. The file is readable
// by the user only. A store is used on one thread.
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
    // Removes the temporary copies that a write cut short by a kill leaves beside the file, the ones
    // the store names itself and nothing else. Only while no other program can be writing the file.
    // Answers how many went.
    static int removeStaleTemporaryCopies(const QString& filePath);
    // Completes once every change made so far to any store of this process is on disk, or its
    // write has failed.
    static QCoro::Task<void> settleAll();

    explicit PreferencesStore(QString filePath, QObject* parent = nullptr);
    // Waits for the write under way and writes what is left, so that nothing is lost.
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

    // Each answers false (and keeps the previous value) when the store cannot take the change: it
    // is read-only, or writes fail here and this change could not be written either.
    bool setString(const QString& key, const QString& value);
    bool setBool(const QString& key, bool value);
    bool setInt(const QString& key, int value);
    bool setInt64(const QString& key, qint64 value);
    bool setStringList(const QString& key, const QStringList& value);
    // Sets several text values in one change: the file holds all of them or none.
    bool setStrings(const QList<std::pair<QString, QString>>& values);
    bool remove(const QString& key);
    // Removes every key for which keep() is false, in one change.
    bool removeIf(const std::function<bool(const QString& key)>& shouldRemove);

    bool contains(const QString& key) const;
    QStringList keys() const;

    // Completes once every change made so far is on disk, or its write has failed.
    QCoro::Task<void> settle();
    // Whether a change is not on disk yet.
    bool isWriting() const { return m_pending || m_inFlight; }

    // Runs an asynchronous read-modify-write of one key after every earlier one of that key has
    // finished, so that two writers never lose each other's change.
    QCoro::Task<void> serialized(const QString& key, std::function<QCoro::Task<void>()> step);

Q_SIGNALS:
    void changed(const QString& key);
    // A write of the file has ended: ok when the file now holds the store as it was when the write
    // began.
    void written(bool ok);
    // Every change made so far is on disk (or its write failed).
    void settled();

private:
    using Json = nlohmann::ordered_json;
    // The values in the file's order; each value is shared with the writes under way, never changed.
    using Entries = std::vector<std::pair<std::string, std::shared_ptr<const Json>>>;
    struct Writer;

    const Json* find(const QString& key) const;
    bool setValue(const QString& key, Json value);
    bool commit(Entries next, const QStringList& changedKeys);
    void scheduleWrite();
    void startWrite();
    void onWritten(const QString& failure);
    // Blocks until the write under way has ended, then writes what is left on this thread.
    void finishWrites();
    void load();

    struct KeyQueue;
    QString m_path;
    bool m_readOnly = false; // an unreadable file that could not be set aside is never overwritten
    bool m_writesFail = false;
    bool m_pending = false;  // changes not yet handed to a write
    bool m_inFlight = false; // a write runs on the writer's thread
    Entries m_entries;
    std::unique_ptr<Writer> m_writer;
    QHash<QString, std::shared_ptr<KeyQueue>> m_queues;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
