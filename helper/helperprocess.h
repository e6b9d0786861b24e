#pragma once

#include "confinement.h"
#include "decodewire.h"

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <memory>
#include <sys/types.h>

// The helper processes: started, watched, kept idle for the next request and
// ended. Re-entrant; no lock is held while a request runs.
namespace HelperProcess {

// The memory a helper answers its rows in, mapped read-only for as long as
// it keeps it: a page's rows are copied out of it, not mapped anew.
struct RowsMapping {
    RowsMapping(const uchar *rows, size_t length, dev_t device, ino_t inode);
    ~RowsMapping();
    RowsMapping(const RowsMapping &) = delete;
    RowsMapping &operator=(const RowsMapping &) = delete;

    const uchar *const rows;
    const size_t length;
    const dev_t device;
    const ino_t inode;
};

using Confinement::Executable;

// The executable a request of that kind goes to: pictures and drawings to
// the one without a PDF reader.
Executable executableFor(DecodeWire::Kind kind);

struct Helper {
    pid_t pid = -1;
    Executable which = Executable::Decoder;
    int socket = -1;
    // The one book it serves for its whole life, from the first request
    // that named one (0: none yet): no other book's file, bytes or pictures
    // ever reach it.
    quint64 book = 0;
    // Its launcher's layout (Confinement::layout) when it was made: one
    // older than the launcher's now is not given another request.
    int layout = 0;
    // Its book's archive is open in it, as its last answer said: a page is
    // then asked by name alone, with no descriptor.
    bool holdsBook = false;
    // Its CPU time (ms) up to the end of its last request's charge (-1:
    // none yet): what it works between requests, reading ahead, is its
    // book's too.
    qint64 charged = -1;
    std::shared_ptr<const RowsMapping> rows;
    // Its hello was read, and it may be given books.
    bool greeted = false;
    bool valid() const { return pid > 0; }
};

// A new helper, for book's requests (0: for requests of no book); invalid
// when it could not be started.
Helper start(Executable which, quint64 book = 0);
// Helpers started in this process's life.
int started();

// How a helper ended, once reaped.
struct Ending {
    // Its wait status.
    int status = 0;
    // It ended by itself (or was killed from outside), not by us.
    bool ownAccord = false;
    // CPU time of its whole life.
    qint64 cpuMilliseconds = 0;
};
// Kills and reaps it.
Ending end(Helper &helper);

// An idle helper of book, or one that never had a book, else a new one:
// busy helpers do not hold a request back, only a count of them past any
// real need. A request of no book (0) gets only a helper that never had
// one. When as many run as may, an idle helper of another book gives way.
Helper take(Executable which, quint64 book = 0);
// The helper the calling thread's last take() or start() gave (-1: none).
pid_t lastTaken();
// Back for the next request, unless it has spent so much of its life's CPU
// that a whole request might no longer fit, or enough are idle.
void give(Helper helper);
// Helpers running, idle or busy.
int running();
// Their pids: every helper the program knows it runs.
QVector<pid_t> pids();
// A helper for book's requests (0: any book's) started on another thread
// unless one that may serve them is idle, busy or starting, so that its
// start overlaps the caller's other work; the caller never waits for it. An
// idle helper of another book gives way when no other may start beside it.
void startAhead(Executable which, quint64 book = 0);
// How long an idle helper is kept before it is ended (5 s unless set).
void setIdleTime(int milliseconds);
// One idle helper of book (the book at hand; 0: none) is kept past the idle
// time, until another is kept: a reader who stops on a page a while does
// not pay a start at the next turn.
void keep(Executable which, quint64 book);

// What /proc tells of a helper.
struct State {
    bool stopped = false;
    // It runs, wants the CPU, or waits for the disk: it works.
    bool running = false;
    qint64 residentBytes = 0;
    qint64 cpuMilliseconds = 0;
};
bool state(pid_t pid, State *state);
// Its CPU time to the nanosecond, as its clock tells (-1: not known): a
// helper starved by a busy machine still shows its few milliseconds.
qint64 cpuNanoseconds(pid_t pid);

// A helper that closed its socket, reaped once it has ended; one that
// does not end by itself soon is killed.
Ending reap(Helper &helper);

// Idle helpers are ended: the next request starts the one named.
void setPath(const QString &path);
// Idle helpers are ended, and requests waiting for a busy one look again
// (they give up while the program quits).
void endIdle();

}
