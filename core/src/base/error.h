// The core's error values. Their debug form is shown to users verbatim
// ("Connect failed: Io(...)"), so it is part of the interface and must not
// drift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <format>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrolan {

// Categories of operating-system errors, named as they appear in debug forms.
enum class IoKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized,
};

std::string_view io_kind_name(IoKind kind);
IoKind io_kind_from_errno(int code);

// An operating-system level failure in one of four shapes: a raw errno, a
// bare category, a category with a fixed message, or a category carrying
// another component's error (kept as that error's own debug form).
class IoError {
public:
    static IoError from_errno(int code);
    static IoError last_os_error();  // from the current errno
    static IoError of_kind(IoKind kind);
    static IoError with_message(IoKind kind, std::string_view static_message);
    static IoError custom(IoKind kind, std::string carried_debug);

    IoKind kind() const { return kind_; }
    // The errno for the first shape, or 0.
    int raw_os_error() const { return shape_ == Shape::Os ? code_ : 0; }
    // A text for people: the system message, the fixed message, the carried
    // error, or the category name.
    std::string message() const;
    // The form log lines and messages show people: message(), followed for
    // a raw errno by " (os error N)", as in
    // "Resource temporarily unavailable (os error 11)".
    std::string display_string() const;
    std::string debug_string() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    enum class Shape : std::uint8_t { Os, Kind, Message, Custom };
    IoError(Shape shape, IoKind kind, int code, std::string text)
        : shape_(shape), kind_(kind), code_(code), text_(std::move(text)) {}

    Shape shape_;
    IoKind kind_;
    int code_ = 0;
    std::string text_;
};

class FecError {
public:
    enum class Kind : std::uint8_t { Config, TooFewShards, Backend };

    static FecError config(std::string_view static_message) { return {Kind::Config, static_message, 0, 0}; }
    static FecError too_few_shards(std::size_t have, std::size_t need) { return {Kind::TooFewShards, {}, have, need}; }
    static FecError backend(std::string_view static_message) { return {Kind::Backend, static_message, 0, 0}; }

    Kind kind() const { return kind_; }
    std::string_view message() const { return message_; }
    std::size_t have() const { return have_; }
    std::size_t need() const { return need_; }
    std::string debug_string() const;

    friend bool operator==(const FecError&, const FecError&) = default;

private:
    FecError(Kind kind, std::string_view message, std::size_t have, std::size_t need)
        : kind_(kind), message_(message), have_(have), need_(need) {}

    Kind kind_;
    std::string_view message_;
    std::size_t have_;
    std::size_t need_;
};

class KestrolanError {
public:
    enum class Kind : std::uint8_t {
        InvalidArg,
        Fec,
        Crypto,
        BadPacket,
        NoFrame,
        Unsupported,
        Io,
        Timeout,
        Closed,
    };

    // Messages are static texts of this program, never outside input.
    static KestrolanError invalid_arg(std::string_view static_message) { return {Kind::InvalidArg, static_message}; }
    static KestrolanError fec(FecError error) { return {Kind::Fec, std::move(error)}; }
    static KestrolanError crypto() { return {Kind::Crypto, std::monostate{}}; }
    static KestrolanError bad_packet() { return {Kind::BadPacket, std::monostate{}}; }
    static KestrolanError no_frame() { return {Kind::NoFrame, std::monostate{}}; }
    static KestrolanError unsupported(std::string_view static_message) { return {Kind::Unsupported, static_message}; }
    static KestrolanError io(IoError error) { return {Kind::Io, std::move(error)}; }
    static KestrolanError timeout() { return {Kind::Timeout, std::monostate{}}; }
    static KestrolanError closed() { return {Kind::Closed, std::monostate{}}; }

    Kind kind() const { return kind_; }
    bool is(Kind kind) const { return kind_ == kind; }
    // Valid for InvalidArg and Unsupported only.
    std::string_view message() const;
    // Valid for Fec only.
    const FecError& fec_error() const { return std::get<FecError>(payload_); }
    // Valid for Io only.
    const IoError& io_error() const { return std::get<IoError>(payload_); }

    std::string debug_string() const;

    friend bool operator==(const KestrolanError&, const KestrolanError&) = default;

private:
    using Payload = std::variant<std::monostate, std::string_view, FecError, IoError>;
    KestrolanError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// A Rust-style quoted string: backslash before quotes and backslashes,
// escapes for control characters.
std::string debug_quote(std::string_view text);

}  // namespace kestrolan

template <>
struct std::formatter<kestrolan::KestrolanError> : std::formatter<std::string_view> {
    auto format(const kestrolan::KestrolanError& e, std::format_context& ctx) const {
        return std::formatter<std::string_view>::format(e.debug_string(), ctx);
    }
};

template <>
struct std::formatter<kestrolan::FecError> : std::formatter<std::string_view> {
    auto format(const kestrolan::FecError& e, std::format_context& ctx) const {
        return std::formatter<std::string_view>::format(e.debug_string(), ctx);
    }
};

template <>
struct std::formatter<kestrolan::IoError> : std::formatter<std::string_view> {
    auto format(const kestrolan::IoError& e, std::format_context& ctx) const {
        return std::formatter<std::string_view>::format(e.debug_string(), ctx);
    }
};
