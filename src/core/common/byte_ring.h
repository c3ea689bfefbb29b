// The buses' storage: a ring of byte strings that reuses the storage of
// entries it drops, so a warm bus stops allocating.
#pragma once

#include <utility>

#include "common/bytes.h"
#include "common/ring.h"

namespace kiv::common {

using ByteRing = Ring<Bytes>;

// Appends a copy of `entry`, dropping the oldest entry when the ring is
// full. The copy goes into the dropped entry's storage, or else into
// `spare`'s, which is taken only then. Throws std::bad_alloc, leaving the
// ring as it was, when the copy fails. Precondition: capacity() > 0.
inline void push_copy_evicting(ByteRing& ring, ByteView entry, Bytes&& spare = {}) {
  if (ring.full()) {
    assign_reusing(ring.front(), entry);
    ring.push_back(ring.pop_front());
    return;
  }
  assign_reusing(spare, entry);
  ring.push_back(std::move(spare));
}

}  // namespace kiv::common
