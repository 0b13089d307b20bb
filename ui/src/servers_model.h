// The servers page's cards as a list model. Replacing the cards touches only what changed, so a
// status poll that changes nothing leaves the page's delegates (and their hover, focus and
// tooltips) alone.
#pragma once

#include <QAbstractListModel>
#include <QList>

#include "ui/src/servers_view.h"

namespace orv::ui {

class ServersModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { ServerIdRole = Qt::UserRole + 1, ProtocolRole, TitleRole, BodyRole, FavoriteRole, InUseRole };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QList<ServerCard>& cards() const { return _cards; }
  void setCards(QList<ServerCard> cards);

 private:
  QList<ServerCard> _cards;
};

}  // namespace orv::ui
