#pragma once

#include "confinement.h"

// A warm parent of helpers: started once, its libraries loaded and its
// decoders' start-up done, it makes each further helper by forking itself,
// which costs a fraction of a helper's start from nothing. It reads no
// book: it is sent only the sockets its helpers serve on.
namespace Launcher {

// Serves the program on descriptor 0 until the program goes, then ends the
// process. Returns only in each helper it makes: with that helper's socket
// at descriptor 0, in a session of its own, dying with the program, and
// with what Landlock gave the launcher in `landlock`.
void serve(Confinement::Restriction *landlock);

}
