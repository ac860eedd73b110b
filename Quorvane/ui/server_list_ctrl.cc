#include "Quorvane/ui/server_list_ctrl.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "Quorvane/config/dns_protocol.h"
#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/ui/server_import_model.h"

namespace {

ServerEditor& Editor() {
  static ServerEditor editor;
  return editor;
}

}  // namespace

QColor ServerStatusColour(EServerStatus status) {
  switch (status) {
    case EServerStatus::Ok: return QColor(0, 200, 0);
    case EServerStatus::Failed: return QColor(200, 0, 0);
    default: return {};
  }
}

CServerListModel::CServerListModel(std::vector<CDnsServer>* servers, int statusColumn, QObject* parent)
    : QAbstractTableModel(parent), m_servers(servers), m_statusColumn(statusColumn) {}

const CDnsServer* CServerListModel::Server(int row) const {
  if (row < 0 || size_t(row) >= m_ids.size()) return nullptr;
  const uint32_t id = m_ids[size_t(row)];
  size_t& at = m_at[size_t(row)];
  if (at >= m_servers->size() || (*m_servers)[at].id != id) {
    const int index = FindIndexById(*m_servers, id);
    if (index < 0) return nullptr;
    at = size_t(index);
  }
  return &(*m_servers)[at];
}

std::unordered_map<uint32_t, size_t> CServerListModel::IndexServers() const {
  std::unordered_map<uint32_t, size_t> at;
  at.reserve(m_servers->size());
  for (size_t i = 0; i < m_servers->size(); ++i) at.emplace((*m_servers)[i].id, i);
  return at;
}

int CServerListModel::RowOf(uint32_t id) const {
  if (!m_rowOfValid) {
    m_rowOf.clear();
    m_rowOf.reserve(m_ids.size());
    for (size_t row = 0; row < m_ids.size(); ++row) m_rowOf.emplace(m_ids[row], int(row));
    m_rowOfValid = true;
  }
  const auto it = m_rowOf.find(id);
  return it == m_rowOf.end() ? -1 : it->second;
}

void CServerListModel::Refill() {
  const std::unordered_map<uint32_t, size_t> at = IndexServers();
  // The rows whose servers are gone, a run of neighbours at a time.
  for (size_t end = m_ids.size(); end > 0;) {
    if (at.count(m_ids[end - 1])) {
      --end;
      continue;
    }
    size_t begin = end - 1;
    while (begin > 0 && !at.count(m_ids[begin - 1])) --begin;
    beginRemoveRows({}, int(begin), int(end - 1));
    m_ids.erase(m_ids.begin() + std::ptrdiff_t(begin), m_ids.begin() + std::ptrdiff_t(end));
    m_at.erase(m_at.begin() + std::ptrdiff_t(begin), m_at.begin() + std::ptrdiff_t(end));
    m_rowOfValid = false;
    endRemoveRows();
    end = begin;
  }
  std::unordered_set<uint32_t> listed(m_ids.begin(), m_ids.end());
  std::vector<uint32_t> added;
  for (const CDnsServer& server : *m_servers)
    if (listed.insert(server.id).second) added.push_back(server.id);
  if (!added.empty()) {
    beginInsertRows({}, int(m_ids.size()), int(m_ids.size() + added.size() - 1));
    m_ids.insert(m_ids.end(), added.begin(), added.end());
    m_at.resize(m_ids.size());
    m_rowOfValid = false;
    endInsertRows();
  }
  for (size_t row = 0; row < m_ids.size(); ++row) m_at[row] = at.at(m_ids[row]);
  SortRows();
}

void CServerListModel::RefreshRow(uint32_t id) {
  const int row = RowOf(id);
  if (row >= 0) emit dataChanged(index(row, 0), index(row, 3));
}

void CServerListModel::Clear() {
  beginResetModel();
  m_ids.clear();
  m_at.clear();
  m_rowOfValid = false;
  endResetModel();
}

QString CServerListModel::Text(const CDnsServer& server, int column) const {
  // A control in a name (a bidirectional override) is shown as its escape.
  if (column == 0) return QString::fromStdWString(EscapeControls(server.name));
  if (column == m_statusColumn) {
    if (statusText) return statusText(server.id);
    return server.rttMs == -1 ? QString() : QString::number(server.rttMs);
  }
  if (column == ProtocolColumn()) {
    const auto it = g_ProtocolTable.find(server.protocol);
    return it == g_ProtocolTable.end() ? QString() : QString::fromStdString(it->second.second);
  }
  if (column == AddressColumn()) return QString::fromStdWString(server.GetDisplayAddress());
  return {};
}

QVariant CServerListModel::data(const QModelIndex& index, int role) const {
  const CDnsServer* server = Server(index.row());
  if (!server || index.column() < 0 || index.column() > 3) return {};
  switch (role) {
    case Qt::DisplayRole: return Text(*server, index.column());
    case Qt::ForegroundRole: {
      const QColor colour = ServerStatusColour(server->status);
      return colour.isValid() ? QVariant(colour) : QVariant();
    }
    case Qt::CheckStateRole:
      if (index.column() == 0 && isChecked) return isChecked(server->id) ? Qt::Checked : Qt::Unchecked;
      return {};
    case Qt::UserRole: return server->id;
    default: return {};
  }
}

QVariant CServerListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 0) return QStringLiteral("Name");
  if (section == m_statusColumn) return m_statusColumn == 3 ? QStringLiteral("Status") : QStringLiteral("RTT");
  if (section == ProtocolColumn()) return QStringLiteral("Protocol");
  if (section == AddressColumn()) return QStringLiteral("Address or URL");
  return {};
}

bool CServerListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  const CDnsServer* server = Server(index.row());
  if (!server || role != Qt::CheckStateRole || index.column() != 0 || !setChecked) return false;
  setChecked(server->id, value.toInt() == Qt::Checked);
  emit dataChanged(index, index, {Qt::CheckStateRole});
  return true;
}

Qt::ItemFlags CServerListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractTableModel::flags(index);
  if (index.isValid() && index.column() == 0 && isChecked) flags |= Qt::ItemIsUserCheckable;
  if (index.isValid() && index.column() == 0 && namesEditable) flags |= Qt::ItemIsEditable;
  if (index.isValid() && rowsDraggable) flags |= Qt::ItemIsDragEnabled;
  return flags;
}

void CServerListModel::sort(int column, Qt::SortOrder order) {
  m_sortColumn = column;
  m_sortOrder = order;
  SortRows();
}

void CServerListModel::SortRows() {
  if (m_sortColumn < 0 || m_ids.size() < 2) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<uint32_t> beforeIds;
  for (const QModelIndex& at : before) beforeIds.push_back(m_ids[size_t(at.row())]);
  // Each row's server is looked up and its key made once, not at each
  // comparison.
  struct SKeyed {
    SServerRowKey key;
    size_t at;  // SIZE_MAX: the server is gone
  };
  const std::unordered_map<uint32_t, size_t> places = IndexServers();
  std::vector<SKeyed> keyed;
  keyed.reserve(m_ids.size());
  for (uint32_t id : m_ids) {
    const auto it = places.find(id);
    const size_t at = it == places.end() ? SIZE_MAX : it->second;
    keyed.push_back({MakeServerRowKey(at == SIZE_MAX ? nullptr : &(*m_servers)[at], id, m_sortColumn, m_statusColumn),
                     at});
  }
  const bool descending = m_sortOrder == Qt::DescendingOrder;
  std::stable_sort(keyed.begin(), keyed.end(), [&](const SKeyed& a, const SKeyed& b) {
    const int c = CompareServerRowKeys(a.key, b.key);
    return descending ? c > 0 : c < 0;
  });
  for (size_t row = 0; row < keyed.size(); ++row) {
    m_ids[row] = keyed[row].key.id;
    m_at[row] = keyed[row].at;
  }
  m_rowOfValid = false;
  QModelIndexList after;
  for (size_t i = 0; i < beforeIds.size(); ++i) after.push_back(index(RowOf(beforeIds[i]), before[int(i)].column()));
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

CServerListCtrl::CServerListCtrl(std::vector<CDnsServer>* servers, int statusColumn, QWidget* parent)
    : QTableView(parent), m_model(new CServerListModel(servers, statusColumn, this)) {
  setModel(m_model);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  verticalHeader()->hide();
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setHighlightSections(false);
  setSortingEnabled(true);
  sortByColumn(0, Qt::AscendingOrder);
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& at) {
    if (at.isValid() && onActivated) onActivated(m_model->IdAt(at.row()));
  });
}

std::vector<uint32_t> CServerListCtrl::SelectedIds() const {
  std::vector<int> rows;
  for (const QModelIndex& at : selectionModel()->selectedRows()) rows.push_back(at.row());
  std::sort(rows.begin(), rows.end());
  std::vector<uint32_t> ids;
  for (int row : rows) ids.push_back(m_model->IdAt(row));
  return ids;
}

void CServerListCtrl::SelectIds(const std::set<uint32_t>& ids) {
  QItemSelection selection;
  for (uint32_t id : ids)
    if (const int row = m_model->RowOf(id); row >= 0)
      selection.select(m_model->index(row, 0), m_model->index(row, m_model->columnCount() - 1));
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void CServerListCtrl::ScrollToId(uint32_t id) {
  if (const int row = m_model->RowOf(id); row >= 0) scrollTo(m_model->index(row, 0));
}

void CServerListCtrl::keyPressEvent(QKeyEvent* event) {
  if (onKey && onKey(event)) return;
  QTableView::keyPressEvent(event);
}

void SetServerEditor(ServerEditor editor) { Editor() = std::move(editor); }

bool EditServer(QWidget* parent, CDnsServer& server) { return Editor() && Editor()(parent, server); }
