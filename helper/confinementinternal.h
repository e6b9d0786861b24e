#pragma once

// What the parts of the program's side of the confinement share: the
// starts' deadlines, the quitting flag, and reading from and ending a child.

#include "decodewire.h"

#include <atomic>
#include <cstddef>
#include <sys/types.h>

namespace Confinement {
namespace Internal {

// Raised while the program quits: no start, and no wait on one, goes on.
extern std::atomic<int> s_quitting;
// How often a wait looks whether the program quits.
constexpr int kQuitCheckMilliseconds = 50;
// A child's exec, which is all a start waits for; one stopped before it is
// ended at this deadline.
constexpr int kStartMilliseconds = 2000 * DecodeWire::kSlowdown;
// A launcher's first words after its exec, and its answer to each launch.
constexpr int kLauncherAnswerMilliseconds = 1000 * DecodeWire::kSlowdown;
// The last start on this thread failed by its deadline, not for want of
// a helper to start.
extern thread_local bool t_late;

enum class Read {
    Done,
    // The other end closed before a byte came.
    Closed,
    // Late, or failed.
    Failed,
};

// Waits up to `milliseconds` for size bytes on fd (a pipe when plain, else
// a socket), and no longer once the program quits.
Read readWithin(int fd, void *data, size_t size, int milliseconds, bool plain = false);

void endChild(pid_t pid);
// Every child of the program's that holds the socket whose inode this is
// ended: what a launcher given up on forked on it that did not say its pid
// (found only where the kernel lets the program see its children's
// descriptors). The program's own end is not looked at.
void endHolders(ino_t socket);

// Whether the last start failed; spawn sets it.
extern std::atomic<bool> s_cannotStart;

}
}
