// src/stream/core/asymmetric_fence.hpp: a store-load fence split unevenly between two threads,
// for a handshake where one side runs per element and the other once per sleep.
//
// The parking handshake (parking.hpp) needs a full fence on each side between its store and
// its load. The waker's side runs after every element the producer stores, where a full fence
// also makes the producer wait until its stores into the consumer's lines have completed. With
// membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) the waiter's side forces a full fence on every
// CPU that runs a thread of this process at that moment (a thread not running has passed one
// on its way out), so the waker's side needs only to keep the compiler from moving its load
// above its store. Linux only, and only where the process could register for it; elsewhere
// both sides fall back to sequentially consistent fences.
//
// Threads: any. A process registers once; a child of fork() is a new memory map and registers
// again when it first asks.
#pragma once

namespace pytarn {

/// Registers the process for the waiter's fence; true when both sides may use the split form
/// from now on in this process. Cheap once registered. Any thread.
bool asymmetric_fence_available() noexcept;

/// The waiter's side, only after `asymmetric_fence_available` said true in this process.
/// False if the kernel refused it after all (registered, it has no reason to): the waker's load
/// is then unordered, and the waiter must not sleep on what it re-checks next.
bool asymmetric_fence_heavy() noexcept;

}  // namespace pytarn
