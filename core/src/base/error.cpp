/*
 * Builds the texts of the error values and sorts errno codes into categories. Two constant tables
 * are searched front to back: one maps an errno to its IoKind when an IoError is made, the other
 * maps an IoKind to its name when a text is asked for. Debug forms nest, so KestrolanError wraps
 * the text of the FecError or IoError it carries, and plain messages pass through debug_quote. An
 * IoError made from an errno keeps only the number and the category; the system's wording is
 * fetched each time a text is built.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kestrolan {

namespace {

struct KindName {
    IoKind kind;
    std::string_view name;
};

// A category with no row here would print as "Uncategorized", so a new IoKind needs its row too.
// The order of the rows does not matter, since each kind appears once.
constexpr KindName kKindNames[] = {
    {IoKind::NotFound, "NotFound"},
    {IoKind::PermissionDenied, "PermissionDenied"},
    {IoKind::ConnectionRefused, "ConnectionRefused"},
    {IoKind::ConnectionReset, "ConnectionReset"},
    {IoKind::HostUnreachable, "HostUnreachable"},
    {IoKind::NetworkUnreachable, "NetworkUnreachable"},
    {IoKind::ConnectionAborted, "ConnectionAborted"},
    {IoKind::NotConnected, "NotConnected"},
    {IoKind::AddrInUse, "AddrInUse"},
    {IoKind::AddrNotAvailable, "AddrNotAvailable"},
    {IoKind::NetworkDown, "NetworkDown"},
    {IoKind::BrokenPipe, "BrokenPipe"},
    {IoKind::AlreadyExists, "AlreadyExists"},
    {IoKind::WouldBlock, "WouldBlock"},
    {IoKind::NotADirectory, "NotADirectory"},
    {IoKind::IsADirectory, "IsADirectory"},
    {IoKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
    {IoKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
    {IoKind::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
    {IoKind::InvalidInput, "InvalidInput"},
    {IoKind::InvalidData, "InvalidData"},
    {IoKind::TimedOut, "TimedOut"},
    {IoKind::WriteZero, "WriteZero"},
    {IoKind::StorageFull, "StorageFull"},
    {IoKind::NotSeekable, "NotSeekable"},
    {IoKind::FileTooLarge, "FileTooLarge"},
    {IoKind::ResourceBusy, "ResourceBusy"},
    {IoKind::ExecutableFileBusy, "ExecutableFileBusy"},
    {IoKind::Deadlock, "Deadlock"},
    {IoKind::CrossesDevices, "CrossesDevices"},
    {IoKind::TooManyLinks, "TooManyLinks"},
    {IoKind::InvalidFilename, "InvalidFilename"},
    {IoKind::ArgumentListTooLong, "ArgumentListTooLong"},
    {IoKind::Interrupted, "Interrupted"},
    {IoKind::Unsupported, "Unsupported"},
    {IoKind::UnexpectedEof, "UnexpectedEof"},
    {IoKind::OutOfMemory, "OutOfMemory"},
    {IoKind::InProgress, "InProgress"},
    {IoKind::Other, "Other"},
    {IoKind::Uncategorized, "Uncategorized"},
};

struct ErrnoKind {
    int code;
    IoKind kind;
};

// Several codes may share a category: EACCES and EPERM are both PermissionDenied, ENOSPC and
// EDQUOT both StorageFull. The category alone therefore cannot give back the errno, which is why
// IoError stores both. The ELOOP row gives the same answer as having no row.
constexpr ErrnoKind kErrnoKinds[] = {
    {E2BIG, IoKind::ArgumentListTooLong},
    {EADDRINUSE, IoKind::AddrInUse},
    {EADDRNOTAVAIL, IoKind::AddrNotAvailable},
    {EBUSY, IoKind::ResourceBusy},
    {ECONNABORTED, IoKind::ConnectionAborted},
    {ECONNREFUSED, IoKind::ConnectionRefused},
    {ECONNRESET, IoKind::ConnectionReset},
    {EDEADLK, IoKind::Deadlock},
    {EDQUOT, IoKind::StorageFull},
    {EEXIST, IoKind::AlreadyExists},
    {EFBIG, IoKind::FileTooLarge},
    {EHOSTUNREACH, IoKind::HostUnreachable},
    {EINTR, IoKind::Interrupted},
    {EINVAL, IoKind::InvalidInput},
    {EISDIR, IoKind::IsADirectory},
    {ELOOP, IoKind::Uncategorized},
    {ENOENT, IoKind::NotFound},
    {ENOMEM, IoKind::OutOfMemory},
    {ENOSPC, IoKind::StorageFull},
    {ENOSYS, IoKind::Unsupported},
    {EMLINK, IoKind::TooManyLinks},
    {ENAMETOOLONG, IoKind::InvalidFilename},
    {ENETDOWN, IoKind::NetworkDown},
    {ENETUNREACH, IoKind::NetworkUnreachable},
    {ENOTCONN, IoKind::NotConnected},
    {ENOTDIR, IoKind::NotADirectory},
    {ENOTEMPTY, IoKind::DirectoryNotEmpty},
    {EPIPE, IoKind::BrokenPipe},
    {EROFS, IoKind::ReadOnlyFilesystem},
    {ESPIPE, IoKind::NotSeekable},
    {ESTALE, IoKind::StaleNetworkFileHandle},
    {ETIMEDOUT, IoKind::TimedOut},
    {ETXTBSY, IoKind::ExecutableFileBusy},
    {EXDEV, IoKind::CrossesDevices},
    {EINPROGRESS, IoKind::InProgress},
    {EACCES, IoKind::PermissionDenied},
    {EPERM, IoKind::PermissionDenied},
    {EAGAIN, IoKind::WouldBlock},
};

std::string os_message(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    // Copied into a string before returning, because the text may lie in buf, which ends with this
    // call.
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace

std::string_view io_kind_name(IoKind kind) {
    for (const auto& entry : kKindNames) {
        if (entry.kind == kind) return entry.name;
    }
    return "Uncategorized";
}

IoKind io_kind_from_errno(int code) {
    for (const auto& entry : kErrnoKinds) {
        if (entry.code == code) return entry.kind;
    }
    return IoKind::Uncategorized;
}

// The text stays empty for this shape; message() and the other forms look it up from the code.
IoError IoError::from_errno(int code) { return IoError(Shape::Os, io_kind_from_errno(code), code, {}); }

// Call it directly after the failing call, since any library call in between may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::of_kind(IoKind kind) { return IoError(Shape::Kind, kind, 0, {}); }

// The text is copied, so this error owns it, unlike FecError and KestrolanError, which keep only a
// view of theirs.
IoError IoError::with_message(IoKind kind, std::string_view static_message) {
    return IoError(Shape::Message, kind, 0, std::string(static_message));
}

// The text must already be a debug form: debug_string() inserts it as it stands, without quoting
// it again.
IoError IoError::custom(IoKind kind, std::string carried_debug) {
    return IoError(Shape::Custom, kind, 0, std::move(carried_debug));
}

std::string IoError::message() const {
    switch (shape_) {
        case Shape::Os: return os_message(code_);
        case Shape::Kind: return std::string(io_kind_name(kind_));
        case Shape::Message:
        case Shape::Custom: return text_;
    }
    // Reached only if shape_ held a value outside the enum. The switch has no default, so a
    // compiler can warn when a new shape is not handled.
    return {};
}

std::string IoError::display_string() const {
    if (shape_ == Shape::Os) return std::format("{} (os error {})", os_message(code_), code_);
    return message();
}

// The doubled braces in the format strings print as single ones. On Linux, from_errno(13) gives:
// Os { code: 13, kind: PermissionDenied, message: "Permission denied" }.
std::string IoError::debug_string() const {
    switch (shape_) {
        case Shape::Os:
            return std::format("Os {{ code: {}, kind: {}, message: {} }}", code_, io_kind_name(kind_),
                               debug_quote(os_message(code_)));
        case Shape::Kind: return std::format("Kind({})", io_kind_name(kind_));
        case Shape::Message:
            return std::format("Error {{ kind: {}, message: {} }}", io_kind_name(kind_), debug_quote(text_));
        case Shape::Custom: return std::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind_), text_);
    }
    return {};
}

std::string FecError::debug_string() const {
    switch (kind_) {
        case Kind::Config: return std::format("Config({})", debug_quote(message_));
        // too_few_shards(3, 5) prints as TooFewShards { have: 3, need: 5 }.
        case Kind::TooFewShards: return std::format("TooFewShards {{ have: {}, need: {} }}", have_, need_);
        case Kind::Backend: return std::format("Backend({})", debug_quote(message_));
    }
    return {};
}

std::string_view KestrolanError::message() const {
    // get_if gives null for the kinds that carry no text, so they return an empty view where
    // std::get would throw.
    if (const auto* text = std::get_if<std::string_view>(&payload_)) return *text;
    return {};
}

// fec_error() and io_error() throw if the payload is of another type. The private constructor and
// the factories keep kind and payload in step, so each case here may read its own payload. A
// timed-out system call on Linux nests as Io(Os { code: 110, kind: TimedOut, message: "Connection
// timed out" }).
std::string KestrolanError::debug_string() const {
    switch (kind_) {
        case Kind::InvalidArg: return std::format("InvalidArg({})", debug_quote(message()));
        case Kind::Fec: return std::format("Fec({})", fec_error().debug_string());
        case Kind::Crypto: return "Crypto";
        case Kind::BadPacket: return "BadPacket";
        case Kind::NoFrame: return "NoFrame";
        case Kind::Unsupported: return std::format("Unsupported({})", debug_quote(message()));
        case Kind::Io: return std::format("Io({})", io_error().debug_string());
        case Kind::Timeout: return "Timeout";
        case Kind::Closed: return "Closed";
    }
    return {};
}

std::string debug_quote(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond that.
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass the test
    // for control characters below. As it is, UTF-8 sequences go through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += std::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kestrolan
