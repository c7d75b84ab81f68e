// Single-slot mailbox: hands the newest of a series of messages from one thread
// to another without a lock. The polled-data configuration posts its script and
// JMX lists through it, the settings load its file-monitor pattern.
#pragma once

#include <atomic>

// Empty (NULL) or a box holding one message; the box is private to the two calls.
using msg_exchange_slot = std::atomic<void*>;

// Posts msg (which may be NULL). When an earlier message was still waiting, it
// is stored through displaced (written only then) and belongs to the caller
// again. 0 for a NULL slot, else 1. Never blocks on the receiver.
int msg_exchange_msg_set(msg_exchange_slot* slot, void* msg, void** displaced);
// The message posted last and not yet taken, or NULL; the slot is empty after.
void* msg_exchange_msg_get(msg_exchange_slot* slot);
