#pragma once

#include "decodewire.h"

// The comic archive this helper keeps open between requests (one: the
// program sends a book's requests to the helper that holds it).
namespace ArchiveBook {

// The archive's file for the request being served, under its book key:
// taken, or closed when that book is open already.
void offer(quint64 book, int descriptor);
// The book kept, then 0s.
void keptBooks(quint64 (&books)[DecodeWire::kKeptBooks]);

}
