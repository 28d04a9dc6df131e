// src/stream/core/fork_generation.hpp: tells a stream inherited across os.fork() from one that
// belongs to this process.
//
// A child of fork() has one thread: the device's threads and the consumer threads of the
// streams it inherits do not exist in it, and a lock one of them held at the fork stays held
// for good. So what a stream or a reader does to stop (ask the device to stop, join, take the
// device's locks) could wait for ever in the child. Each of them records the generation it was
// started in; one that finds itself in a later generation is dropped without being stopped or
// joined, and refuses to be used.
#pragma once

#include <cstdint>

namespace pytarn {

/// 0 in the process that loaded the module, one more in each child of a fork than in its
/// parent. Any thread; one relaxed load.
std::uint64_t fork_generation() noexcept;

/// True for what was started in generation `started`, when this process is a child that
/// inherited it.
inline bool inherited_across_fork(std::uint64_t started) noexcept { return started != fork_generation(); }

}  // namespace pytarn
