#pragma once

// What the decoding service's files share besides the refusals and the
// lent memory: the answer's checks and the budget current on the thread.

#include "decodeservice.h"

#include <QSize>

#include <memory>

namespace DecodeService {
namespace Internal {

using namespace DecodeWire;

// The helper's pixels, when its header is exactly what the request allows.
bool acceptable(const Request &request, const Answer &answer, const QSize &natural);

// The budget current on this thread, and what a PDF page drawn under it may cost.
extern thread_local std::shared_ptr<Budget> current;
extern thread_local int currentRequestCpu;

}
}
