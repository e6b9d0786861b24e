#pragma once

#include "decodewire.h"
#include "helperprocess.h"

#include <QImage>

#include <memory>
#include <sys/types.h>

namespace DecodeService {
namespace Internal {

using namespace DecodeWire;

// The memory under image, to be lent to that helper, when it is one of
// ours, whole, that nothing else shares and no other helper had, and when
// letGo can see what the helper holds; -1 otherwise.
int lentFile(const QImage &image, pid_t helper);

// Whether the helper holds the memory under image no longer, mapped or as a
// descriptor: then nothing it does can change what stands there. Asked once
// it answered in that memory, which it lets go before.
bool letGo(const QImage &image, pid_t helper);

// An image of the answer's size and format: reuse when it is one and no
// other image shares it (nor another helper), else a new one, a picture's
// in memory a helper can later be lent.
QImage answerImage(const Answer &answer, QImage &reuse, bool lendable, pid_t helper);

// The kinds whose answers may be written into memory the program lends.
bool lendsRows(Kind kind);

// The rows copied from the start of the helper's memory, which it may keep
// for its next answers (so no image of ours may stand on it), mapped for
// as long as the helper keeps it, no more of it than the rows: a memory
// larger than the helper ever keeps for them is refused unmapped. Null
// when the memory is not a sealed file that holds them.
QImage readRows(int descriptor, const Answer &answer, QImage &reuse, bool lendable, pid_t helper,
                std::shared_ptr<const HelperProcess::RowsMapping> &mapping);

}
}
