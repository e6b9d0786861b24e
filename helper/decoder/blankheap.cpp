#include "blankheap.h"

#include <malloc.h>

namespace BlankHeap {

namespace {

// Each allocation but calloc's filled with 0x00, freed memory with 0xff.
// Poppler paints its pages' paper first, and its many small allocations
// would pay for it: the PDF helper never blanks.
#ifdef QUILLORA_DECODE_PDF
constexpr bool kBlanks = false;
#else
constexpr bool kBlanks = true;
#endif
// Requests are served one at a time: the state is the serving thread's.
bool blank = false;

void set(bool on)
{
    if (kBlanks && on != blank)
        mallopt(M_PERTURB, on ? 0xff : 0);
    blank = on;
}

}

Scope::Scope(bool on) : m_before(blank)
{
    set(on);
}

Scope::~Scope()
{
    set(m_before);
}

}
