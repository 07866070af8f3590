#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace kelvora {

// How a network transfer failed: libcurl's code (CURLcode), the system's error number of its
// connection (0 when there was none) and the peer's host and port. The window turns the common
// causes into words a person can act on; the message keeps the transfer library's own text.
struct NetFailure {
    int curlCode = 0;
    int osErrno = 0;
    std::string peer;
};

// A failure: the text shown to a person or logged, and, where the cause matters, the failure it wraps.
struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::optional<NetFailure> net;  // set on the failure of a network transfer

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, Error wrapped)
        : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(wrapped))) {}

    const std::string& what() const { return message; }
    // The innermost wrapped failure (the error itself when it wraps nothing).
    const Error& root() const {
        const Error* e = this;
        while (e->cause) e = e->cause.get();
        return *e;
    }
    // The network failure of this error or of the nearest error it wraps; null when none is one.
    const NetFailure* netFailure() const {
        for (const Error* e = this; e; e = e->cause.get())
            if (e->net) return &*e->net;
        return nullptr;
    }
    // True when this error or any error it wraps has exactly this message.
    bool is(const std::string& msg) const {
        for (const Error* e = this; e; e = e->cause.get())
            if (e->message == msg) return true;
        return false;
    }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string msg) { return tl::unexpected<Error>(Error(std::move(msg))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace kelvora
