// Verification of the release feed manifest with OpenSSL.
#include "update_helper/release_manifest.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "errors/failure.hpp"
#include "host/command_line.hpp"
#include "json/json.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "text/ascii.hpp"
#include "text/sha256.hpp"
#include "update_helper/json_members.hpp"

namespace pellucor::update_helper {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) { return text::trim_chars(text, text::kAsciiSpace); }

// Only the standard alphabet is accepted, so URL-safe '-' and '_' and any whitespace are refused;
// decode_base64 handles '=' itself.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// These deleters free each OpenSSL object below on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Leading zero bytes are dropped, and an empty or all-zero input gives an empty string; e.g. bytes
// 00 00 01 00 become 01 00.
std::string strip_leading_zeros(std::string_view bytes) {
  const auto first = bytes.find_first_not_of('\0');
  return first == std::string_view::npos ? std::string() : std::string(bytes.substr(first));
}

// Extracts the text between `open` and `close` at `position`, advancing past `close`.
std::optional<std::string_view> take_element(std::string_view xml, std::size_t& position,
                                             std::string_view open, std::string_view close) {
  // `open` must begin exactly at `position` with nothing skipped, and the first `close` after it
  // ends the element; on failure `position` is left unchanged.
  if (xml.substr(position, open.size()) != open) return std::nullopt;
  const auto start = position + open.size();
  const auto end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  position = end + close.size();
  return xml.substr(start, end - start);
}

// The public key of the built-in XML, or the key error.
std::expected<Pkey, std::string> load_public_key(std::string_view encoded) {
  auto xml = decode_base64(trim(encoded));
  if (!xml) return errors::fail(kInvalidPublicKey);
  std::size_t position = 0;
  const std::string_view text = *xml;
  // Thirteen is the length of "<RSAKeyValue>". The layout is fixed: that tag, then Modulus, then
  // Exponent, then the closing tag, with no whitespace or other text between or after them.
  if (text.substr(0, 13) != "<RSAKeyValue>") return errors::fail(kInvalidPublicKey);
  position = 13;
  auto modulus_text = take_element(text, position, "<Modulus>", "</Modulus>");
  if (!modulus_text) return errors::fail(kInvalidPublicKey);
  auto exponent_text = take_element(text, position, "<Exponent>", "</Exponent>");
  if (!exponent_text || text.substr(position) != "</RSAKeyValue>")
    return errors::fail(kInvalidPublicKey);
  auto modulus = decode_base64(*modulus_text);
  auto exponent = decode_base64(*exponent_text);
  if (!modulus || !exponent) return errors::fail(kInvalidPublicKey);
  // The document must be exactly what the RSA class writes back for this key.
  if (rsa_key_value_xml(*modulus, *exponent) != text) return errors::fail(kInvalidPublicKey);

  // The bytes are read as a big-endian unsigned number; a null result means the conversion failed.
  const auto as_bignum = [](const std::string& bytes) {
    return std::unique_ptr<BIGNUM, BnFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()), nullptr));
  };
  auto n = as_bignum(*modulus);
  auto e = as_bignum(*exponent);
  // The modulus needs at least kMinimumKeyBits bits, and the exponent must be odd and above one:
  // 65537 or 3 pass, while 1 and any even exponent are refused.
  if (!n || !e || static_cast<std::uint64_t>(BN_num_bits(n.get())) < kMinimumKeyBits ||
      !BN_is_odd(e.get()) || BN_is_one(e.get())) {
    return errors::fail(kInvalidPublicKey);
  }
  // An RSA public key is built from n and e through an OSSL_PARAM list; any failing step gives the
  // same invalid-key error.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return errors::fail(kInvalidPublicKey);
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return errors::fail(kInvalidPublicKey);
  }
  // The returned Pkey takes ownership of the key that EVP_PKEY_fromdata created.
  return Pkey(raw);
}

// The check is RSA PKCS#1 v1.5 over a SHA-256 digest of `message`. key_context belongs to the
// digest context and is freed with it. Any setup failure returns false, so it looks the same as a
// wrong signature.
bool verify_signature(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;
  if (!context ||
      EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The text must be exactly 64 hex digits, in either letter case.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The value is `count` decimal digits starting at `at`, or nothing when they run past the end or
// include a non-digit; e.g. digits("2026-12", 5, 2) is 12.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// An RFC 3339 date and time ("2026-12-31T23:59:59Z", fractions and offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  // All six fields parse only when the text has at least 19 characters, so the separator checks
  // after them stay in bounds. Hour, minute and second are range-checked here; 60 allows a leap
  // second, which rolls into the next minute. Month and day are left to date.ok(), which refuses a
  // day past the end of its month.
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                            std::chrono::day(*day)};
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  // Each fraction digit adds its place value in nanoseconds: ".5" adds 500,000,000 and ".123" adds
  // 123,000,000. The scale reaches zero after nine digits, so further digits are accepted but add
  // nothing; a dot without digits is refused.
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::int64_t scale = 100'000'000;
    const auto start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  // A zone designator is required. "+05:30" gives 330 minutes, which are subtracted from the local
  // time, so 12:00+05:30 becomes 06:30 UTC. digits() checks the length before text[at + 3] is
  // read.
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto offset_hours = digits(text, at + 1, 2);
    const auto offset_minutes = digits(text, at + 4, 2);
    if (!offset_hours || !offset_minutes || text[at + 3] != ':') return std::nullopt;
    offset = hours(*offset_hours) + minutes(*offset_minutes);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
  return time_point_cast<system_clock::duration>(local - offset + fraction);
}

// Only a JSON integer counts. 1.0 or "1" gives nothing, which compares unequal to any wanted value
// in read_verified_manifest.
std::optional<std::int64_t> integer_member(const nlohmann::json& payload, const char* name) {
  const auto found = payload.find(name);
  if (found == payload.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

}  // namespace

// The length must be a multiple of four, and '=' may fill only the last one or two places, with
// nothing but '=' after it, so "AB=C" and "A=B=" are refused. EVP_DecodeBlock counts padded places
// as zero bytes, so `padding` is taken off its result: "TQ==" decodes to 3 bytes, trimmed to 1.
// Empty text returns an empty string without calling OpenSSL.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return errors::fail(kInvalidBase64);
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding only as the last one or two characters.
      if (i + 2 < text.size()) return errors::fail(kInvalidBase64);
      ++padding;
      continue;
    }
    if (padding != 0 || !is_base64_char(c)) return errors::fail(kInvalidBase64);
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return errors::fail(kInvalidBase64);
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// The buffer holds four characters for each started group of three bytes, plus the NUL that
// EVP_EncodeBlock writes; the resize drops that NUL. One input byte gives a 5-byte buffer and 4
// characters.
std::string encode_base64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Leading zero bytes are removed before encoding, so the same numbers always give one text.
// load_public_key compares its input with this text and so refuses, e.g., a modulus written with
// an extra leading zero byte.
std::string rsa_key_value_xml(std::string_view modulus, std::string_view exponent) {
  return "<RSAKeyValue><Modulus>" + encode_base64(strip_leading_zeros(modulus)) +
         "</Modulus><Exponent>" + encode_base64(strip_leading_zeros(exponent)) +
         "</Exponent></RSAKeyValue>";
}

std::expected<std::array<std::uint64_t, 3>, std::string> parse_release_version(
    std::string_view text) {
  std::array<std::uint64_t, 3> out{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    const auto end = part < 2 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos || end == at) return errors::fail(kInvalidVersionOrChecksum);
    const auto piece = text.substr(at, end - at);
    for (const char c : piece) {
      if (c < '0' || c > '9') return errors::fail(kInvalidVersionOrChecksum);
    }
    const auto [ptr, error] = std::from_chars(piece.data(), piece.data() + piece.size(), out[part]);
    if (error != std::errc() || ptr != piece.data() + piece.size()) {
      return errors::fail(kInvalidVersionOrChecksum);
    }
    at = end + 1;
  }
  return out;
}

std::expected<ReleaseManifest, std::string> read_verified_manifest(
    const fs::path& folder, const TrustPolicy& given, const TrustPolicy& build,
    std::chrono::system_clock::time_point now) {
  const std::string_view build_public_key = build.public_key;
  const auto path = folder / kManifestFileName;
  // The 65,536-byte limit is checked on the reported size first and again through the cap given to
  // read_file, whose EFBIG error maps to the same too-large text.
  auto status = platform::status_follow(path);
  if (!status) return std::unexpected(status.error().message);
  if (status->size > 65'536) return errors::fail(kManifestTooLarge);
  auto text = platform::read_file(path, 65'536);
  if (!text) {
    if (text.error().code == EFBIG) return errors::fail(kManifestTooLarge);
    return std::unexpected(text.error().message);
  }
  auto document = json::read_json(*text);
  if (!document || !document->is_object()) return errors::fail(kInvalidManifestDocument);
  const auto payload_text = string_member(*document, "payload");
  const auto signature_text = string_member(*document, "signature");
  if (!payload_text || !signature_text) return errors::fail(kInvalidManifestDocument);
  auto payload = decode_base64(*payload_text);
  if (!payload) return std::unexpected(payload.error());
  auto signature = decode_base64(*signature_text);
  if (!signature) return std::unexpected(signature.error());

  // Only the pinned-key mode exists here; the caller cannot pick another one than the build's.
  if (given.mode != kPrivatePreviewMode || build.mode != given.mode) {
    return errors::fail(kUnsupportedSigningMode);
  }
  // A certificate must be absent, and the given key must equal the build's key after trimming; the
  // key actually loaded is the build's own.
  const auto given_key = trim(given.public_key);
  if (!trim(given.certificate).empty() || given_key.empty() || trim(build_public_key).empty() ||
      given_key != trim(build_public_key)) {
    return errors::fail(kInvalidTrustConfiguration);
  }
  auto key = load_public_key(build_public_key);
  if (!key) return std::unexpected(key.error());
  // The signature covers kManifestSignaturePrefix followed by the decoded payload. It is checked
  // before the payload is read as JSON, so no field of an unverified payload is ever used.
  std::string signed_bytes(kManifestSignaturePrefix);
  signed_bytes += *payload;
  if (!verify_signature(key->get(), signed_bytes, *signature))
    return errors::fail(kSignatureInvalid);

  auto fields = json::read_json(*payload);
  if (!fields || !fields->is_object()) return errors::fail(kUnsupportedFormat);
  const auto product = string_member(*fields, "product");
  const auto platform_name = string_member(*fields, "platform");
  // Product and platform match ignoring letter case. Format, protocol and data_schema must be
  // those exact integers, and a missing one fails because nothing compares unequal.
  if (!product || !text::iequals_ascii(*product, host::kProductName) || !platform_name ||
      !text::iequals_ascii(*platform_name, kReleasePlatform) ||
      integer_member(*fields, "format") != kPrivatePreviewFormat ||
      integer_member(*fields, "protocol") != 1 || integer_member(*fields, "data_schema") != 1) {
    return errors::fail(kUnsupportedFormat);
  }
  // A missing signing_mode also counts as a mismatch.
  if (string_member(*fields, "signing_mode") != std::string(kPrivatePreviewMode)) {
    return errors::fail(kSigningModeMismatch);
  }
  ReleaseManifest manifest;
  const auto version = string_member(*fields, "version");
  const auto sha256 = string_member(*fields, "sha256");
  // The checksum text is kept as written; assert_release_archive compares it ignoring case.
  if (!version || !sha256 || !is_hex64(*sha256)) return errors::fail(kInvalidVersionOrChecksum);
  auto numbers = parse_release_version(*version);
  if (!numbers) return std::unexpected(numbers.error());
  manifest.version = *version;
  manifest.version_numbers = *numbers;
  manifest.sha256 = *sha256;
  const auto expires_text = string_member(*fields, "expires");
  // Validity ends at `expires` itself, so an expiry equal to `now` is refused.
  const auto expires = expires_text ? parse_timestamp(*expires_text) : std::nullopt;
  // A manifest whose end of validity cannot be read is treated as expired.
  if (!expires || !(*expires > now)) return errors::fail(kManifestExpired);
  // A missing or non-string url becomes empty, and it is not checked here.
  manifest.url = string_member(*fields, "url").value_or("");
  return manifest;
}

std::expected<void, std::string> assert_release_archive(const fs::path& archive,
                                                        const ReleaseManifest& manifest) {
  // O_NOFOLLOW refuses a symbolic link as the archive.
  platform::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::unexpected(platform::last_os_error().message);
  text::Sha256Stream hash;
  std::string buffer(65'536, '\0');
  // The loop reads 64 KiB at a time until end of file, retrying a read interrupted by a signal; an
  // empty file still has its digest compared.
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error().message);
    }
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // The hex digest is matched ignoring letter case, since the manifest's checksum may use either.
  if (!text::iequals_ascii(hash.finish_hex(), manifest.sha256))
    return errors::fail(kChecksumMismatch);
  return {};
}

}  // namespace pellucor::update_helper
