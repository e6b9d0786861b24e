/*
 * Moves whole buffers over descriptor 0, looping past short reads and writes. readWith and
 * writeWith carry a descriptor on their first recvmsg or sendmsg, then hand what is left to
 * readAll or writeAll. The list form of writeAll gathers its pieces into as few sendmsg calls as
 * it can.
 */
#include "channel.h"

#include "descriptormessage.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Channel {

bool readAll(void *data, size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t done = read(0, at, size);
        // End of stream (0) and any error alike fail the read.
        if (done <= 0)
            return false;
        at += done;
        size -= size_t(done);
    }
    return true;
}

bool readWith(void *data, size_t size, int *descriptor)
{
    *descriptor = -1;
    DescriptorMessage received(data, size);
    msghdr &message = received.message;
    // A descriptor can arrive only with these first bytes; MSG_CMSG_CLOEXEC marks it
    // close-on-exec.
    const ssize_t done = recvmsg(0, &message, MSG_CMSG_CLOEXEC);
    if (done <= 0)
        return false;
    *descriptor = received.takeFirst();
    // For example, size 64 with 16 received: the other 48 are read plainly, from data+16.
    return readAll(static_cast<char *>(data) + done, size - size_t(done));
}

bool writeAll(const void *data, size_t size)
{
    return writeAll(QByteArrayList{QByteArray::fromRawData(static_cast<const char *>(data), int(size))});
}

bool writeAll(const QByteArrayList &pieces)
{
    // Within what one call takes (IOV_MAX), skipping what went already.
    constexpr int kMostPieces = 1024;
    int next = 0;
    size_t skip = 0;
    while (next < pieces.size()) {
        iovec vectors[kMostPieces];
        int count = 0;
        for (int i = next; i < pieces.size() && count < kMostPieces; ++i) {
            // skip applies only to the first piece not yet sent whole.
            const size_t from = i == next ? skip : 0;
            if (size_t(pieces[i].size()) == from)
                continue;
            vectors[count++] = {const_cast<char *>(pieces[i].constData()) + from, size_t(pieces[i].size()) - from};
        }
        // Every piece left was empty.
        if (count == 0)
            return true;
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = size_t(count);
        ssize_t done = sendmsg(0, &message, MSG_NOSIGNAL);
        if (done <= 0)
            return false;
        // On past whatever was sent whole.
        while (next < pieces.size() && size_t(done) >= size_t(pieces[next].size()) - skip) {
            done -= ssize_t(size_t(pieces[next].size()) - skip);
            skip = 0;
            ++next;
        }
        skip += size_t(done);
    }
    return true;
}

bool writeWith(const void *data, size_t size, int descriptor)
{
    DescriptorMessage sent(data, size);
    sent.attach(descriptor);
    msghdr &message = sent.message;
    const ssize_t done = sendmsg(0, &message, MSG_NOSIGNAL);
    // The descriptor goes only with the first send; writeAll sends the rest.
    return done > 0 && writeAll(static_cast<const char *>(data) + done, size - size_t(done));
}

}
