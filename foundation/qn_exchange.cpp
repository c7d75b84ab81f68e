#include "foundation/qn_exchange.h"

#include <cstdlib>

namespace {

struct Box {
    void* message;
};

// A box can always be had in the end: the poster must not give up its message.
Box* allocate_box() {
    for (;;) {
        if (void* memory = calloc(1, sizeof(Box))) return static_cast<Box*>(memory);
    }
}

// Opens a box taken out of the slot: its message, the box freed.
void* unbox(Box* box) {
    void* message = box->message;
    free(box);
    return message;
}

}  // namespace

// The new box replaces whatever the slot held in one atomic exchange, so two
// posters racing each other each get back exactly the message they displaced
// and nothing is lost between them. Release publishes the message written into
// the box; acquire lets this thread read the box it takes out.
int msg_exchange_msg_set(msg_exchange_slot* slot, void* msg, void** displaced) {
    if (!slot) return 0;
    Box* box = allocate_box();
    box->message = msg;
    if (Box* old = static_cast<Box*>(slot->exchange(box, std::memory_order_acq_rel))) *displaced = unbox(old);
    return 1;
}

void* msg_exchange_msg_get(msg_exchange_slot* slot) {
    if (!slot || !slot->load(std::memory_order_relaxed)) return nullptr;
    Box* box = static_cast<Box*>(slot->exchange(nullptr, std::memory_order_acq_rel));
    return box ? unbox(box) : nullptr;
}
