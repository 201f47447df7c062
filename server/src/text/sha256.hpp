// SHA-256 (OpenSSL) written as 64 lower-case hexadecimal digits: file and package hashes,
// document fingerprints, configuration revision tokens, import source hashes.
//
// Every OpenSSL result is checked. With the built-in provider a SHA-256 digest fails only when
// OpenSSL cannot allocate its context, a resource exhaustion the process cannot work around, so
// a failure aborts like a failed allocation; no caller ever receives a digest of nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellucor::text {

// An incremental digest, for files hashed while they are read or written.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the stream starts afresh afterwards.
  [[nodiscard]] std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` in one step.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace pellucor::text
