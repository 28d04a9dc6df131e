// src/stream/shared/signal_wait.cpp: the signal mask of a face's sleep (see the header).
#include "stream/shared/signal_wait.hpp"

#include <pthread.h>

namespace pytarn {

void block_async_signals(sigset_t& previous) noexcept {
    sigset_t blocked;
    sigfillset(&blocked);
    // Raised by this thread's own faults: blocked, the kernel would end the process instead
    // of running their handlers (a sanitizer's, faulthandler's).
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
}

void restore_signals(const sigset_t& previous) noexcept { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

}  // namespace pytarn
