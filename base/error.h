#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kelvora {

// A failure: the text shown to a person or logged, and, where the cause matters, the failure it wraps.
struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;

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
