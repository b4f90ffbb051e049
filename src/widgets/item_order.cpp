/*
 * Restacks an item just after its sibling; null, identical, parentless or differently parented
 * items are left untouched.
 */
#include "widgets/item_order.h"

namespace talvoro {

void ItemOrder::placeAfter(QQuickItem* item, QQuickItem* previous) {
    if (item != nullptr && previous != nullptr && item != previous &&
        item->parentItem() != nullptr && item->parentItem() == previous->parentItem()) {
        item->stackAfter(previous);
    }
}

}  // namespace talvoro
