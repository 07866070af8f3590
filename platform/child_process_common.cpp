#include "platform/child_process.h"

namespace kelvora {

void TailBuffer::append(const char* data, size_t len) {
    if (n_ == 0) return;
    if (len >= n_) {
        buf_.assign(data + (len - n_), n_);
        return;
    }
    buf_.append(data, len);
    // Trimmed only when twice the size, so a stream of small pieces costs linear time.
    if (buf_.size() >= 2 * n_) buf_.erase(0, buf_.size() - n_);
}

std::string TailBuffer::take() {
    if (buf_.size() > n_) buf_.erase(0, buf_.size() - n_);
    return std::move(buf_);
}

}  // namespace kelvora
