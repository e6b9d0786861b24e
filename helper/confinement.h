#pragma once

#include "decodewire.h"

#include <QByteArray>
#include <QList>

#include <sys/types.h>

// What the helper that decodes a book's bytes holds and may reach. A
// hostile book may take the helper over; then it must find no file of the
// user's open, no folder to read beyond what its libraries and fonts need,
// nothing to write and no network, and it must not outlive the program.
namespace Confinement {

// The helper's name, beside the program.
constexpr char kHelperName[] = "harbour-quillora-decode";
// The helper for pictures and drawings only, which loads no PDF reader.
constexpr char kPictureHelperName[] = "harbour-quillora-picture";

// A launcher's process name, which its helpers do not keep: the helpers are
// the processes named as their executable.
constexpr char kLauncherName[] = "quillora-launch";

enum class Executable {
    Decoder,
    Pictures,
};

// ---- In the program ----

// The helper beside the program, or the one useHelperForTests named; empty
// when there is none. The picture helper is the one beside that, or that
// one itself when there is none.
QByteArray helperPath(Executable which = Executable::Decoder);
// Tests and benchmarks, which run from other folders, name theirs through
// DecodeService::setHelperPath, which comes here.
void useHelperForTests(const QByteArray &path);

// Starts the helper with socket as its descriptor 0, standard output and
// error on /dev/null, no other descriptor, in a session of its own and with
// a small fixed environment; it dies with the program. -1 when it cannot be
// started, said once in the log for the whole session, or when its start
// did not end within a few seconds (then it is ended, and the next
// request starts another).
//
// Each executable's helpers are made by its launcher, a copy of it started
// once that forks itself (then the helper is still the program's child);
// when it cannot, the helper is started from nothing.
pid_t spawn(int socket, Executable which = Executable::Decoder);
// The executable's launcher started on the spawner's thread unless it runs,
// so that a helper asked for soon starts in a fraction of the time; the
// caller does not wait. A launcher that made no helper for a while ends
// (1 s unless set), and the next helper starts another.
void warm(Executable which);
// The executable's launcher ended, its memory with it: the book that
// needed it has gone. The caller does not wait.
void leave(Executable which);
void setLauncherIdleTime(int milliseconds);
// The launchers running, by pid. A helper a launcher made bears the
// launcher's name for a moment after its fork: tests tell the two apart by
// this, not by the name.
QList<pid_t> launchers();
// After a helper died of itself: its launcher is ended and a new one
// executed, so that the next helper (a request's retry among them) meets
// other addresses and another stack canary than those a fault was tried on.
void renewLauncher(Executable which);
// How often the executable's launcher was renewed: a helper made before
// the last renewal shares the layout a fault may have been tried on.
int layout(Executable which);
// While the program quits (set as often as cleared): no helper or launcher
// starts, a start under way is given up, and the launchers are ended.
void setQuitting(bool quitting);
bool quitting();
// The same start of the helper at path from the calling thread, whose end
// kills it, its environment extended by `environment` ("NAME=value"), the
// argument given after the program's pid (DecodeWire::kLauncherArgument
// starts a launcher): tests start theirs under conditions of their own.
pid_t startHelper(const QByteArray &path, int socket, const QList<QByteArray> &environment,
                  const char *argument = nullptr);
// The children of the next `starts` starts (launchers' included) stop
// themselves just before their exec, as a reader's phone may stop them.
void stopBeforeExecForTests(int starts);

// A helper's hello heard: once a session the log says what confines it
// ("Landlock ABI n + seccomp", "seccomp only", or "unconfined" and why).
// False when the helper must be given no book: its hello is out of order,
// or its filter failed on a kernel that has seccomp (said once as well).
bool heard(const DecodeWire::Hello &hello);

// Whether the last start failed: every picture then fails the same way,
// which the log has said once already.
bool cannotStart();

// ---- In the helper ----

// First thing in main: dies with the program, ends at once when the
// program is gone already, and closes every descriptor inherited but 0 (the
// socket), 1 and 2 (which a kernel without close_range left to it).
void holdNothing(int argc, char **argv);

enum class Restriction {
    // The kernel has no Landlock (or it is disabled): the helper runs as before.
    Unavailable,
    Applied,
    Failed,
};

// Once the helper's libraries, plugins and fonts are loaded, before the
// first request: no new privileges, and through Landlock read-only access
// beneath the folders of libraries, plugins, fonts and their caches and
// poppler's data, nothing written, no TCP, no signals or abstract sockets
// out of the helper, as far as the kernel's ABI knows these.
Restriction restrict();
// The Landlock ABI the kernel offers; 0 without it.
int landlockAbi();

}
