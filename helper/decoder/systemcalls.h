#pragma once

#include "confinement.h"

// The system calls the helper may make once it serves, on every kernel
// with seccomp (Landlock, where there is one, adds which paths it reads).
namespace SystemCalls {

enum class Filter {
    Helper,
    // A helper's calls, and what a launcher needs to make helpers: a
    // process as the program's child, and a session of its own for it.
    // No signal at all, and nothing asked of a pid but 0: every process it
    // makes keeps these rules, and may outlive it and its pid.
    Launcher,
};

// From here on, in every thread of the helper: no socket made, bound or
// connected, nothing sent to an address (only the socket at descriptor 0
// is spoken on), no file opened for writing or created (memory files
// excepted), no program run, no process made, no signal but to its own
// threads (neither through a descriptor's owner), nothing asked of another
// pid (its group, session, priority, processors, limits, CPU clock), no
// lock, no parent-death signal changed, no terminal's ioctl, no other
// process's memory. What the decoders may
// still try fails with EPERM (ENOSYS for the calls whose arguments it
// cannot see, so that the C library falls back); ptrace, another
// process's memory and typing into a terminal end the helper. 0 once
// installed, else why not (ENOSYS: the kernel has no seccomp).
int filter(Filter which = Filter::Helper);

// Once the helper's libraries are loaded, before its first request: Landlock
// where the kernel has it, then the filter, and a DecodeWire::Hello to the
// program saying what holds. False when the helper must serve nothing: the
// kernel has seccomp and the filter could not be installed.
bool confine();
// The same in a helper a launcher made, under what Landlock gave the launcher.
bool confine(Confinement::Restriction landlock);

}
