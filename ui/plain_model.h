#pragma once

#include <QAbstractTableModel>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvora {

// One table row: one text per column of its view.
struct rowEntry {
    std::vector<std::string> cols;
};

// The model of every table of the interface: rows of texts. A cell shows its text as it is: the
// workshop's own words (names, titles, notes, file names) are never half rewritten into
// English. Only the columns marked as the agent's own Turkish texts (its errors and command
// results) pass through uiMsg, so that they read in English while English is chosen. SetRows
// replaces all rows with one rows-reset notification; SetRow, InsertRow and RemoveRow change one
// row and tell the view only of that, so a redraw with the same texts costs the view nothing.
class plainModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit plainModel(std::vector<std::string> titles = {}, QObject* parent = nullptr);

    int RowCount() const { return static_cast<int>(rows_.size()); }
    // The cell's text (through uiMsg in a column of the agent's own texts); empty for a cell
    // that the row lacks.
    std::string Value(int row, int col) const;
    // The columns that hold the agent's own Turkish texts; every other column is shown as sent.
    void setOwnTextColumns(std::vector<int> cols);
    void SetRows(std::vector<rowEntry> rows);
    // Replaces one row; the view hears of the cells whose text changed, of nothing when none did.
    void SetRow(int row, rowEntry entry);
    void InsertRow(int row, rowEntry entry);
    void RemoveRow(int row);
    const std::vector<rowEntry>& rows() const { return rows_; }

    // Column titles, already in the current language; their number is the column count.
    void setTitles(std::vector<std::string> titles);
    void setTitle(int col, const std::string& title);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<std::string> titles_;
    std::vector<rowEntry> rows_;
    std::vector<int> ownText_;
    // The own texts as last shown, and the language they were shown in.
    mutable std::unordered_map<std::string, std::string> shown_;
    mutable std::string shownLang_;
};

}  // namespace kelvora
