// src/stream/shared/fork_refusal.hpp: what a face says when a child of os.fork() uses a
// stream it inherited: the stream's threads are the parent's (stream/core/fork_generation.hpp).
//
// Threads: interpreter lock held.
#pragma once

#include <cstdint>

namespace pytarn {

/// True, with RuntimeError set, when the stream started in fork generation `started_in` was
/// inherited across a fork: "this <face> was opened before os.fork(): its stream runs in the
/// parent process, not in this one; open a <face> in this process instead".
bool refuse_if_inherited(std::uint64_t started_in, const char* face);

}  // namespace pytarn
