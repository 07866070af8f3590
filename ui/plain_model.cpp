/*
 * Table model over rows of string cells with horizontal header titles. The column count comes from
 * the titles, not from the rows: missing cells show empty and extra cells stay hidden. Columns
 * listed in ownText_ pass through uiMsg with a cache for each language; other columns are shown as
 * stored. Edits emit the narrowest Qt notification: SetRows resets the model, SetRow signals only
 * the span of changed columns, and InsertRow and RemoveRow emit insert and remove.
 */
#include "ui/plain_model.h"

#include <algorithm>

#include "i18n/i18n.h"

namespace kelvora {

plainModel::plainModel(std::vector<std::string> titles, QObject* parent)
    : QAbstractTableModel(parent), titles_(std::move(titles)) {}

std::string plainModel::Value(int row, int col) const {
    // Out-of-range cells read as empty text rather than failing.
    if (row < 0 || row >= RowCount() || col < 0) return "";
    const auto& cols = rows_[static_cast<size_t>(row)].cols;
    if (static_cast<size_t>(col) >= cols.size()) return "";
    const std::string& text = cols[static_cast<size_t>(col)];
    if (std::find(ownText_.begin(), ownText_.end(), col) == ownText_.end()) return text;
    // Each paint asks again; the phrase table is gone through once per text and language.
    const std::string lang = currentLang();
    // The cache is dropped on a language change, or when it outgrows the rows; with 10 rows it is
    // cleared past 104 entries.
    if (lang != shownLang_ || shown_.size() > 4 * rows_.size() + 64) {
        shown_.clear();
        shownLang_ = lang;
    }
    auto it = shown_.find(text);
    if (it == shown_.end()) it = shown_.emplace(text, uiMsg(text)).first;
    return it->second;
}

void plainModel::setOwnTextColumns(std::vector<int> cols) {
    ownText_ = std::move(cols);
    // Translation can change every cell, so the whole table is repainted.
    if (RowCount() > 0 && columnCount() > 0) emit dataChanged(index(0, 0), index(RowCount() - 1, columnCount() - 1));
}

void plainModel::SetRows(std::vector<rowEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    // Cached translations belong to the old texts.
    shown_.clear();
    endResetModel();
}

void plainModel::SetRow(int row, rowEntry entry) {
    if (row < 0 || row >= RowCount()) return;
    auto& cols = rows_[static_cast<size_t>(row)].cols;
    const int shown = columnCount();
    int first = -1, last = -1;
    for (int c = 0; c < shown; ++c) {
        const size_t i = static_cast<size_t>(c);
        const std::string* was = i < cols.size() ? &cols[i] : nullptr;
        const std::string* now = i < entry.cols.size() ? &entry.cols[i] : nullptr;
        // A missing cell and an empty one count as equal. For example, old {"a","b"} and new
        // {"a","c",""} over 3 columns: column 0 is the same, column 1 differs, column 2 was
        // missing and is now "" (the same), so only column 1 is signalled.
        const bool same = (was && now) ? *was == *now : (was ? was->empty() : !now || now->empty());
        if (same) continue;
        if (first < 0) first = c;
        last = c;
    }
    cols = std::move(entry.cols);
    if (first >= 0) emit dataChanged(index(row, first), index(row, last), {Qt::DisplayRole});
}

void plainModel::InsertRow(int row, rowEntry entry) {
    // An out-of-range index inserts at an end; with 5 rows, −3 becomes 0 and 99 becomes 5.
    row = std::clamp(row, 0, RowCount());
    beginInsertRows(QModelIndex(), row, row);
    rows_.insert(rows_.begin() + row, std::move(entry));
    endInsertRows();
}

void plainModel::RemoveRow(int row) {
    if (row < 0 || row >= RowCount()) return;
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
}

void plainModel::setTitles(std::vector<std::string> titles) {
    // A different title count changes columnCount, which views accept only through a reset.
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

// A flat table: a valid parent has no children.
int plainModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : RowCount(); }

int plainModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(titles_.size());
}

QVariant plainModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return QString::fromStdString(Value(index.row(), index.column()));
}

QVariant plainModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers fall back to the base model's default.
    if (orientation == Qt::Vertical) return QAbstractTableModel::headerData(section, orientation, role);
    if (role != Qt::DisplayRole) return {};
    if (section < 0 || static_cast<size_t>(section) >= titles_.size()) return {};
    return QString::fromStdString(titles_[static_cast<size_t>(section)]);
}

}  // namespace kelvora
