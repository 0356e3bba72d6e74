// Digests and Base64 over OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvia::plataforma {

std::string base64(std::string_view bytes);
std::array<std::uint8_t, 16> md5(std::string_view bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string hexadecimal(const std::uint8_t* bytes, std::size_t n);
// A new random (version 4) UUID in its standard text form, upper-case
// hexadecimal in 8-4-4-4-12 groups. Throws std::runtime_error when the system
// has no randomness to give.
std::string uuidAleatorio();

// MD5 fed piece by piece, for contents too large to hold in memory.
class Md5Incremental {
 public:
  Md5Incremental();
  ~Md5Incremental();
  Md5Incremental(const Md5Incremental&) = delete;
  Md5Incremental& operator=(const Md5Incremental&) = delete;
  void actualizar(std::string_view bytes);
  std::array<std::uint8_t, 16> finalizar();

 private:
  void* contexto_;
};
template <std::size_t N>
std::string hexadecimal(const std::array<std::uint8_t, N>& d) {
  return hexadecimal(d.data(), N);
}

}  // namespace quorvia::plataforma
