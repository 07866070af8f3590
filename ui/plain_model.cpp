#include "ui/plain_model.h"

#include "i18n/i18n.h"

namespace kelvora {

plainModel::plainModel(std::vector<std::string> titles, QObject* parent)
    : QAbstractTableModel(parent), titles_(std::move(titles)) {}

std::string plainModel::Value(int row, int col) const {
    if (row < 0 || row >= RowCount() || col < 0) return "";
    const auto& cols = rows_[static_cast<size_t>(row)].cols;
    if (static_cast<size_t>(col) >= cols.size()) return "";
    return uiMsg(cols[static_cast<size_t>(col)]);
}

void plainModel::SetRows(std::vector<rowEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void plainModel::setTitles(std::vector<std::string> titles) {
    if (titles.size() != titles_.size()) {
        beginResetModel();
        titles_ = std::move(titles);
        endResetModel();
        return;
    }
    titles_ = std::move(titles);
    if (!titles_.empty()) emit headerDataChanged(Qt::Horizontal, 0, static_cast<int>(titles_.size()) - 1);
}

void plainModel::setTitle(int col, const std::string& title) {
    if (col < 0 || static_cast<size_t>(col) >= titles_.size()) return;
    titles_[static_cast<size_t>(col)] = title;
    emit headerDataChanged(Qt::Horizontal, col, col);
}

int plainModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : RowCount(); }

int plainModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(titles_.size());
}

QVariant plainModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return QString::fromStdString(Value(index.row(), index.column()));
}

QVariant plainModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Vertical) return QAbstractTableModel::headerData(section, orientation, role);
    if (role != Qt::DisplayRole) return {};
    if (section < 0 || static_cast<size_t>(section) >= titles_.size()) return {};
    return QString::fromStdString(titles_[static_cast<size_t>(section)]);
}

}  // namespace kelvora
