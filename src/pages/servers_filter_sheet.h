#pragma once
// The servers page's filter sheet: a bottom sheet with one row per node type present in the list,
// select or deselect all, and apply. The choice itself lives in ServersPageState.
#include "pages/servers_page_state.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

class QAbstractButton;

namespace tarnix {

// The grey handle at the top of the servers page's bottom sheets.
QWidget* serversSheetHandle(QWidget* parent);

// The filter's bottom sheet: one row per present type, select or deselect all, and apply.
class ServersFilterSheet : public QWidget {
    Q_OBJECT
public:
    explicit ServersFilterSheet(ServersPageState& state, QWidget* parent = nullptr);
    QAbstractButton* rowFor(const QString& type) const;
    QAbstractButton* selectButton() const { return m_select; }
    QAbstractButton* applyButton() const { return m_apply; }

private:
    void refresh();
    QPointer<ServersPageState> m_state;
    QHash<QString, QAbstractButton*> m_rows;
    QAbstractButton* m_select;
    QAbstractButton* m_apply;
};

} // namespace tarnix
