#pragma once

// Whether the memory this helper allocates comes blank. On for decoders:
// an image reader that leaves rows of its image unwritten shows them empty,
// never an earlier picture's. Off while an archive's entries are read into
// buffers their bytes fill whole, where blanking would touch each large
// allocation whole at once (an unpacker's dictionary of many MiB).
namespace BlankHeap {

// For the scope's life, then as before.
class Scope
{
public:
    explicit Scope(bool blank);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    bool m_before;
};

}
