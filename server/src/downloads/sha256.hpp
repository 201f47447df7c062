// An incremental SHA-256 (OpenSSL) for files hashed while they are read or written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellucor::downloads {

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

}  // namespace pellucor::downloads
