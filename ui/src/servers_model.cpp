/*
 * Holds the cards as a flat list and answers each new list with the narrowest signal that fits:
 * none when it is equal, a reset when the length differs, otherwise one dataChanged per differing
 * row.
 */
#include "ui/src/servers_model.h"

#include <utility>

namespace orv::ui {

int ServersModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_cards.size()); }

QVariant ServersModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const ServerCard& card = _cards[index.row()];
  switch (role) {
    case ServerIdRole:
      return card.serverId;
    case ProtocolRole:
      return card.protocol;
    case InUseRole:
      return card.inUse;
    case TitleRole:
      return card.title;
    case BodyRole:
      return card.body;
    case FavoriteRole:
      return card.favorite;
    default:
      return {};
  }
}

QHash<int, QByteArray> ServersModel::roleNames() const {
  return {{ServerIdRole, "serverId"}, {ProtocolRole, "protocol"}, {TitleRole, "title"},
          {BodyRole, "body"},         {FavoriteRole, "favorite"}, {InUseRole, "inUse"}};
}

void ServersModel::setCards(QList<ServerCard> cards) {
  if (cards == _cards) return;
  if (cards.size() != _cards.size()) {
    // Views must hear of the reset before the rows change, so the assignment sits between the two
    // calls.
    beginResetModel();
    _cards = std::move(cards);
    endResetModel();
    return;
  }
  // Same length (a favourite toggled, the language switched): update the rows in place.
  for (qsizetype row = 0; row < cards.size(); ++row) {
    if (cards[row] == _cards[row]) continue;
    _cards[row] = std::move(cards[row]);
    // Naming no roles tells views that any of them may have changed; toggling one favourite among
    // five cards emits this once.
    emit dataChanged(index(int(row)), index(int(row)));
  }
}

}  // namespace orv::ui
