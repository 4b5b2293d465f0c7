/*
 * Builds both interfaces on one shared lock, then lends B's pins to A.
 */
#include "ft2232/ft2232_chip.h"

namespace ksim {

Ft2232Chip::Ft2232Chip(InterfacePeer& a_peer, InterfacePeer& b_peer, uint16_t product_id)
    : a_(lock_, a_peer, product_id), b_(lock_, b_peer, product_id) {
    b_.lend_pins_to(a_);
}

}  // namespace ksim
