// tests/plugins/signal_before_sleep.cpp: not a plug-in but a library preloaded into a child
// Python: once armed, the arming thread's next ppoll() raises a signal on it just before it
// sleeps, which is after a face last looked at the interpreter's signal flags. A wait that
// does not hold such a signal back until its sleep begins sleeps until its timeout.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

namespace {

// The arming thread's alone: other threads (a recorder's) sleep in ppoll too.
thread_local int armed = 0;

using Ppoll = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

// Looked up as the library loads, before any thread of the process can call ppoll through it.
const Ppoll real_ppoll = reinterpret_cast<Ppoll>(dlsym(RTLD_NEXT, "ppoll"));

}  // namespace

extern "C" {

/// The calling thread's next ppoll() raises `signal_number` on it first.
__attribute__((visibility("default"))) void tarn_test_arm_signal_before_sleep(int signal_number) {
    armed = signal_number;
}

__attribute__((visibility("default"))) int ppoll(pollfd* fds, nfds_t count, const timespec* timeout,
                                                 const sigset_t* mask) {
    if (armed != 0) {
        pthread_kill(pthread_self(), armed);
        armed = 0;
    }
    return real_ppoll(fds, count, timeout, mask);
}

}
