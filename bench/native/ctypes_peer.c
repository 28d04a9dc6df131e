/* bench/native/ctypes_peer.c: what a user writes without the module: a C library calling a
 * ctypes callback with (pointer, length) for every chunk.
 *
 * deliver_from_own_thread: a thread of the library makes every call; Python does not know the
 * thread, so ctypes makes and drops a thread state per call. deliver_from_caller: the same loop
 * run on the calling thread (ctypes releases the lock around the foreign call and takes it back
 * for each callback with the caller's thread state). Both reuse one cache-warm chunk holding
 * the counter pattern from offset 0. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

typedef void (*chunk_callback)(uint8_t* data, size_t length);

struct delivery {
    chunk_callback callback;
    uint8_t* chunk;
    size_t chunk_size;
    size_t count;
};

static void fill_counter(uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint32_t word = (uint32_t)(i >> 2);
        bytes[i] = (uint8_t)(word >> (8 * (i & 3)));
    }
}

static void* deliver_all(void* argument) {
    struct delivery* job = argument;
    for (size_t i = 0; i < job->count; ++i) {
        job->callback(job->chunk, job->chunk_size);
    }
    return NULL;
}

static int run(chunk_callback callback, size_t chunk_size, size_t count, int own_thread) {
    struct delivery job = {callback, malloc(chunk_size > 0 ? chunk_size : 1), chunk_size, count};
    if (job.chunk == NULL) {
        return -1;
    }
    fill_counter(job.chunk, chunk_size);
    int result = 0;
    if (own_thread) {
        pthread_t thread;
        result = pthread_create(&thread, NULL, deliver_all, &job);
        if (result == 0) {
            result = pthread_join(thread, NULL);
        }
    } else {
        deliver_all(&job);
    }
    free(job.chunk);
    return result;
}

int deliver_from_own_thread(chunk_callback callback, size_t chunk_size, size_t count) {
    return run(callback, chunk_size, count, 1);
}

int deliver_from_caller(chunk_callback callback, size_t chunk_size, size_t count) {
    return run(callback, chunk_size, count, 0);
}
