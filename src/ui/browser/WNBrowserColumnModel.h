// One column of the column browser: rows of a shown name, the lower-case
// key the data retriever knows the row by, and (songs column) the song
// proxy. The shown text is plain data (an item view never reads markup).
// GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <memory>
#include <string>
#include <vector>

#include "app/Song.h"

class WNBrowserColumnModel : public QAbstractListModel {
    Q_OBJECT
  public:
    struct Row {
        QString text;
        std::string key;
        std::shared_ptr<Song> proxy;
    };

    explicit WNBrowserColumnModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    void setRows(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }
    // The row whose key is `key`; -1 when none is.
    int rowForKey(const std::string& key) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    std::vector<Row> rows_;
};
