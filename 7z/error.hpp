// The one error type of the 7z reader and the I/O error that readers return.
//
// Every failure of opening, parsing or decoding an archive is a `SevenZError`. Its text form
// is fixed: the variant name, then its fields in parentheses (unnamed fields) or braces (named
// fields), numbers in decimal, texts quoted with `"` and `\` escaped. The automatic import shows
// that text after its own message, so it must not change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sevenz {

// The kinds of I/O failure a reader reports; named as they appear in an error's debug form.
enum class IoErrorKind {
  kNotFound,
  kPermissionDenied,
  kInterrupted,
  kUnexpectedEof,
  kInvalidData,
  kInvalidInput,
  kOutOfMemory,
  kUnsupported,
  kOther,
};

// An I/O error: either the operating system's (`os_code` set) or one of our own.
struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message;
  int os_code = 0;  // errno when the operating system reported it, else 0

  [[nodiscard]] static IoError from_errno(int code);
  [[nodiscard]] static IoError unexpected_eof(std::string message);
  [[nodiscard]] static IoError invalid_data(std::string message);
  // The display text: the message alone.
  [[nodiscard]] const std::string& text() const { return message; }
  // The debug form, `Os { code: 2, kind: NotFound, message: "..." }` or
  // `Custom { kind: UnexpectedEof, error: "..." }`.
  [[nodiscard]] std::string debug() const;
};

// The message of the error a read fails with when an entry's or block's CRC-32 differs.
inline constexpr const char* kChecksumVerificationFailedText = "ChecksumVerificationFailed";
// The message of a read-exactly that runs out of data.
inline constexpr const char* kFailedToFillWholeBuffer = "failed to fill whole buffer";
// The message of an LZMA stream that ends before its data does.
inline constexpr const char* kLzmaTruncated =
    "LZMA stream ended early: compressed data is truncated";
// The messages of archive structures that point outside the archive or at nothing.
inline constexpr const char* kPackPositionOutOfRange = "pack position out of range";
inline constexpr const char* kUnreachedSubStreams = "block holds sub-streams that no entry reaches";

[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind);

class SevenZError {
 public:
  // In the order of the type's variants.
  enum class Kind {
    kBadSignature,
    kUnsupportedVersion,
    kChecksumVerificationFailed,
    kNextHeaderCrcMismatch,
    kIo,
    kFileOpen,
    kOther,
    kBadTerminatedStreamsInfo,
    kBadTerminatedUnpackInfo,
    kBadTerminatedPackInfo,
    kBadTerminatedSubStreamsInfo,
    kBadTerminatedHeader,
    kExternalUnsupported,
    kUnsupportedCompressionMethod,
    kMaxMemLimited,
    kPasswordRequired,
    kUnsupported,
    kMaybeBadPassword,
    kFileNotFound,
  };

  [[nodiscard]] static SevenZError bad_signature(std::array<std::uint8_t, 6> bytes);
  [[nodiscard]] static SevenZError unsupported_version(std::uint8_t major, std::uint8_t minor);
  [[nodiscard]] static SevenZError checksum_verification_failed();
  [[nodiscard]] static SevenZError next_header_crc_mismatch();
  [[nodiscard]] static SevenZError io(IoError error, std::string context = {});
  [[nodiscard]] static SevenZError file_open(IoError error, std::string path);
  [[nodiscard]] static SevenZError other(std::string text);
  [[nodiscard]] static SevenZError bad_terminated_streams_info(std::uint8_t id);
  [[nodiscard]] static SevenZError bad_terminated_unpack_info();
  [[nodiscard]] static SevenZError bad_terminated_pack_info(std::uint8_t id);
  [[nodiscard]] static SevenZError bad_terminated_sub_streams_info();
  [[nodiscard]] static SevenZError bad_terminated_header(std::uint8_t id);
  [[nodiscard]] static SevenZError external_unsupported();
  [[nodiscard]] static SevenZError unsupported_compression_method(std::string name);
  [[nodiscard]] static SevenZError max_mem_limited(std::uint64_t max_kb, std::uint64_t actual_kb);
  [[nodiscard]] static SevenZError password_required();
  [[nodiscard]] static SevenZError unsupported(std::string text);
  [[nodiscard]] static SevenZError maybe_bad_password(IoError error);
  [[nodiscard]] static SevenZError file_not_found();

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text of `Other`, `Unsupported`, `UnsupportedCompressionMethod`; the context of `Io`, the
  // path of `FileOpen`.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The I/O error of `Io`, `FileOpen` and `MaybeBadPassword`.
  [[nodiscard]] const IoError& io_error() const { return io_; }
  // The fixed text form, which is also the display text.
  [[nodiscard]] std::string to_string() const;
  // Set on the budget message of a count above the cap on entries, blocks, pack streams and
  // sub-streams (`kMaxHeaderItems`), whatever the size of the header: the archive holds more
  // entries than the reader takes (7-Zip writes a block and a pack stream per file when it packs
  // files apart, and a sub-stream per file when it packs them together). Not part of the text
  // form.
  [[nodiscard]] bool over_item_cap() const { return over_item_cap_; }

  friend SevenZError item_cap_exceeded(std::string_view name, std::uint64_t value,
                                       std::uint64_t cap);

 private:
  explicit SevenZError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  IoError io_;
  std::array<std::uint8_t, 6> signature_{};
  std::uint64_t first_ = 0;   // major, id byte or max_kb
  std::uint64_t second_ = 0;  // minor or actaul_kb
  bool over_item_cap_ = false;
};

// The budget message: "{} ({}) exceeds the available input ({} bytes)".
[[nodiscard]] SevenZError budget_exceeded(std::string_view name, std::uint64_t value,
                                          std::uint64_t limit);
// The same message for a count above the item cap `cap`, marked `over_item_cap`.
[[nodiscard]] SevenZError item_cap_exceeded(std::string_view name, std::uint64_t value,
                                            std::uint64_t cap);

}  // namespace sevenz
