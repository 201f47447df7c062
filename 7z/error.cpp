// Text forms of the 7z reader's errors.
#include "7z/error.hpp"

#include <cerrno>
#include <cstring>

namespace sevenz {
namespace {

// Maps only ENOENT, EACCES, EPERM, EINTR, ENOMEM and EINVAL to their own kinds; every other errno
// becomes kOther, while `from_errno` still keeps the raw code.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case ENOMEM:
      return IoErrorKind::kOutOfMemory;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    default:
      return IoErrorKind::kOther;
  }
}

// Only `"` and `\` get a backslash in front; every other byte, control characters and non-ASCII
// included, is copied as it is. For example, a"b\c becomes "a\"b\\c" with the surrounding quotes
// added.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// These names are the ones printed inside `debug()`, so they are part of the fixed text form and
// must match the enumerator spellings shown there.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kInterrupted:
      return "Interrupted";
    case IoErrorKind::kUnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::kInvalidData:
      return "InvalidData";
    case IoErrorKind::kInvalidInput:
      return "InvalidInput";
    case IoErrorKind::kOutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::kUnsupported:
      return "Unsupported";
    case IoErrorKind::kOther:
      return "Other";
  }
  // Reached only when `kind` holds a value outside the enumerators, for example one made by a
  // cast.
  return "Other";
}

// The message comes from `std::strerror`, and the code is stored as `os_code`, which is what makes
// `debug()` choose the Os form.
IoError IoError::from_errno(int code) {
  return IoError{kind_of_errno(code), std::strerror(code), code};
}

IoError IoError::unexpected_eof(std::string message) {
  return IoError{IoErrorKind::kUnexpectedEof, std::move(message), 0};
}

IoError IoError::invalid_data(std::string message) {
  return IoError{IoErrorKind::kInvalidData, std::move(message), 0};
}

std::string IoError::debug() const {
  // A nonzero `os_code` is the only thing that separates the Os form from the Custom form, so our
  // own errors must keep it at 0.
  if (os_code != 0) {
    return "Os { code: " + std::to_string(os_code) +
           ", kind: " + std::string(io_error_kind_name(kind)) +
           ", message: " + quote_text(message) + " }";
  }
  return "Custom { kind: " + std::string(io_error_kind_name(kind)) +
         ", error: " + quote_text(message) + " }";
}

// Each factory sets only the fields its variant prints in `to_string`; the rest keep their
// defaults of empty text, zero numbers and a zeroed signature.
SevenZError SevenZError::bad_signature(std::array<std::uint8_t, 6> bytes) {
  SevenZError e(Kind::kBadSignature);
  e.signature_ = bytes;
  return e;
}
SevenZError SevenZError::unsupported_version(std::uint8_t major, std::uint8_t minor) {
  SevenZError e(Kind::kUnsupportedVersion);
  e.first_ = major;
  e.second_ = minor;
  return e;
}
SevenZError SevenZError::checksum_verification_failed() {
  return SevenZError(Kind::kChecksumVerificationFailed);
}
SevenZError SevenZError::next_header_crc_mismatch() {
  return SevenZError(Kind::kNextHeaderCrcMismatch);
}
// The context ends up in `text_` and is printed quoted after the I/O error's debug form; when it
// is left empty the output still ends in `""`.
SevenZError SevenZError::io(IoError error, std::string context) {
  SevenZError e(Kind::kIo);
  e.io_ = std::move(error);
  e.text_ = std::move(context);
  return e;
}
SevenZError SevenZError::file_open(IoError error, std::string path) {
  SevenZError e(Kind::kFileOpen);
  e.io_ = std::move(error);
  e.text_ = std::move(path);
  return e;
}
SevenZError SevenZError::other(std::string text) {
  SevenZError e(Kind::kOther);
  e.text_ = std::move(text);
  return e;
}
SevenZError SevenZError::bad_terminated_streams_info(std::uint8_t id) {
  SevenZError e(Kind::kBadTerminatedStreamsInfo);
  e.first_ = id;
  return e;
}
SevenZError SevenZError::bad_terminated_unpack_info() {
  return SevenZError(Kind::kBadTerminatedUnpackInfo);
}
SevenZError SevenZError::bad_terminated_pack_info(std::uint8_t id) {
  SevenZError e(Kind::kBadTerminatedPackInfo);
  e.first_ = id;
  return e;
}
SevenZError SevenZError::bad_terminated_sub_streams_info() {
  return SevenZError(Kind::kBadTerminatedSubStreamsInfo);
}
SevenZError SevenZError::bad_terminated_header(std::uint8_t id) {
  SevenZError e(Kind::kBadTerminatedHeader);
  e.first_ = id;
  return e;
}
SevenZError SevenZError::external_unsupported() { return SevenZError(Kind::kExternalUnsupported); }
SevenZError SevenZError::unsupported_compression_method(std::string name) {
  SevenZError e(Kind::kUnsupportedCompressionMethod);
  e.text_ = std::move(name);
  return e;
}
// Both values are in KiB and are stored in the shared numeric slots, `first_` for the limit and
// `second_` for the actual need.
SevenZError SevenZError::max_mem_limited(std::uint64_t max_kb, std::uint64_t actual_kb) {
  SevenZError e(Kind::kMaxMemLimited);
  e.first_ = max_kb;
  e.second_ = actual_kb;
  return e;
}
SevenZError SevenZError::password_required() { return SevenZError(Kind::kPasswordRequired); }
SevenZError SevenZError::unsupported(std::string text) {
  SevenZError e(Kind::kUnsupported);
  e.text_ = std::move(text);
  return e;
}
SevenZError SevenZError::maybe_bad_password(IoError error) {
  SevenZError e(Kind::kMaybeBadPassword);
  e.io_ = std::move(error);
  return e;
}
SevenZError SevenZError::file_not_found() { return SevenZError(Kind::kFileNotFound); }

// Each case prints the variant name followed by its fields, as error.hpp fixes the format. For
// example, the signature bytes 1 to 6 print as `BadSignature([1, 2, 3, 4, 5, 6])`.
std::string SevenZError::to_string() const {
  switch (kind_) {
    case Kind::kBadSignature: {
      std::string out = "BadSignature([";
      // The bytes are printed as decimal numbers separated by ", ", with no separator before the
      // first one.
      for (std::size_t i = 0; i < signature_.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(signature_[i]);
      }
      return out + "])";
    }
    case Kind::kUnsupportedVersion:
      return "UnsupportedVersion { major: " + std::to_string(first_) +
             ", minor: " + std::to_string(second_) + " }";
    case Kind::kChecksumVerificationFailed:
      return "ChecksumVerificationFailed";
    case Kind::kNextHeaderCrcMismatch:
      return "NextHeaderCrcMismatch";
    case Kind::kIo:
      // `Io` and `FileOpen` print the same way: the I/O error's debug form, then the context or
      // path as quoted text.
      return "Io(" + io_.debug() + ", " + quote_text(text_) + ")";
    case Kind::kFileOpen:
      return "FileOpen(" + io_.debug() + ", " + quote_text(text_) + ")";
    case Kind::kOther:
      return "Other(" + quote_text(text_) + ")";
    case Kind::kBadTerminatedStreamsInfo:
      return "BadTerminatedStreamsInfo(" + std::to_string(first_) + ")";
    case Kind::kBadTerminatedUnpackInfo:
      return "BadTerminatedUnpackInfo";
    case Kind::kBadTerminatedPackInfo:
      return "BadTerminatedPackInfo(" + std::to_string(first_) + ")";
    case Kind::kBadTerminatedSubStreamsInfo:
      return "BadTerminatedSubStreamsInfo";
    case Kind::kBadTerminatedHeader:
      return "BadTerminatedHeader(" + std::to_string(first_) + ")";
    case Kind::kExternalUnsupported:
      return "ExternalUnsupported";
    case Kind::kUnsupportedCompressionMethod:
      return "UnsupportedCompressionMethod(" + quote_text(text_) + ")";
    // The field labels printed here are part of the fixed text form, so they stay exactly as
    // written even where they differ from the parameter names.
    case Kind::kMaxMemLimited:
      return "MaxMemLimited { max_kb: " + std::to_string(first_) +
             ", actaul_kb: " + std::to_string(second_) + " }";
    case Kind::kPasswordRequired:
      return "PasswordRequired";
    case Kind::kUnsupported:
      return "Unsupported(" + quote_text(text_) + ")";
    case Kind::kMaybeBadPassword:
      return "MaybeBadPassword(" + io_.debug() + ")";
    case Kind::kFileNotFound:
      return "FileNotFound";
  }
  // Reached only for a `kind_` outside the enumerators; the switch itself covers every one of
  // them.
  return "Other(\"unknown\")";
}

// The result is an `Other` error. For example, ("num files", 5000, 300) prints as `Other("num
// files (5000) exceeds the available input (300 bytes)")`.
SevenZError budget_exceeded(std::string_view name, std::uint64_t value, std::uint64_t limit) {
  return SevenZError::other(std::string(name) + " (" + std::to_string(value) +
                            ") exceeds the available input (" + std::to_string(limit) + " bytes)");
}

// The text is the same as for a budget error, with the cap shown in place of the limit. Only the
// flag, which this friend may set, tells the two apart.
SevenZError item_cap_exceeded(std::string_view name, std::uint64_t value, std::uint64_t cap) {
  SevenZError e = budget_exceeded(name, value, cap);
  e.over_item_cap_ = true;
  return e;
}

}  // namespace sevenz
