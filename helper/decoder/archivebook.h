#pragma once

#include "decodewire.h"

#include <functional>

// The comic archive this helper keeps open between requests (one: the
// program sends a book's requests to the helper that holds it).
namespace ArchiveBook {

// The archive's file for the request being served, under its book key:
// taken, or closed when that book is open already.
void offer(quint64 book, int descriptor);
// After an answer that left the archive's walk part way: reads on, for the
// part the program asks next, as much as the answer held, while asked()
// says no request waits; an entry begun is read whole.
void readAhead(const std::function<bool()> &asked);
// The book kept, then 0s.
void keptBooks(quint64 (&books)[DecodeWire::kKeptBooks]);

}
