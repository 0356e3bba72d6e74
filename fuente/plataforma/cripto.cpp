/*
 * Thin wrappers over OpenSSL. One template gives one-shot MD5 and SHA-256, and a streaming MD5
 * keeps an EVP context for its whole life. It also covers Base64 encoding in chunks, lower-case
 * hex of digests and random version 4 UUIDs. Failures that OpenSSL reports for digests or random
 * bytes become std::runtime_error.
 */
#include "plataforma/cripto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace quorvia::plataforma {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> resumen(const EVP_MD* algoritmo, std::string_view bytes) {
  std::array<std::uint8_t, N> salida{};
  unsigned int largo = 0;
  // The reported length is checked against N as well, so a digest of another size cannot return a
  // partly filled array.
  if (EVP_Digest(bytes.data(), bytes.size(), salida.data(), &largo, algoritmo, nullptr) != 1 ||
      largo != N) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return salida;
}

}  // namespace

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length; feed it in whole groups of three bytes
  // so every piece encodes without padding except the last.
  constexpr std::size_t kTrozo = 3 * (1 << 20);
  std::string salida;
  // Every three input bytes, or the part of three at the end, become four characters. For example,
  // 10 bytes give 4 * 4 = 16.
  salida.reserve(4 * ((bytes.size() + 2) / 3));
  std::string bloque;
  std::size_t hecho = 0;
  // This is a do-while, so empty input still makes one call, which encodes nothing.
  do {
    std::size_t n = std::min(kTrozo, bytes.size() - hecho);
    // The extra byte is room for the NUL that EVP_EncodeBlock writes after the text; only escritos
    // characters are appended.
    bloque.resize(4 * ((n + 2) / 3) + 1);
    int escritos = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(bloque.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data() + hecho),
                                   static_cast<int>(n));
    salida.append(bloque.data(), static_cast<std::size_t>(escritos));
    hecho += n;
  } while (hecho < bytes.size());
  return salida;
}

std::array<std::uint8_t, 16> md5(std::string_view bytes) { return resumen<16>(EVP_md5(), bytes); }

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  return resumen<32>(EVP_sha256(), bytes);
}

std::string hexadecimal(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string salida(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble gives the first digit and the low nibble the second, so 0xa5 becomes "a5".
    salida[2 * i] = kDigitos[bytes[i] >> 4];
    salida[2 * i + 1] = kDigitos[bytes[i] & 0x0f];
  }
  return salida;
}

// If allocation or initialisation fails, the context is freed here, because a constructor that
// throws never runs the destructor.
Md5Incremental::Md5Incremental() : contexto_(EVP_MD_CTX_new()) {
  if (contexto_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(contexto_), EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(contexto_));
    throw std::runtime_error("EVP_DigestInit_ex failed");
  }
}

Md5Incremental::~Md5Incremental() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(contexto_)); }

void Md5Incremental::actualizar(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(contexto_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("EVP_DigestUpdate failed");
  }
}

std::array<std::uint8_t, 16> Md5Incremental::finalizar() {
  std::array<std::uint8_t, 16> salida{};
  unsigned int largo = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(contexto_), salida.data(), &largo) != 1 ||
      largo != 16) {
    throw std::runtime_error("EVP_DigestFinal_ex failed");
  }
  return salida;
}

std::string uuidAleatorio() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("no hay bytes aleatorios para un UUID");
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kCifras[] = "0123456789ABCDEF";
  std::string texto;
  texto.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10. This splits the 32 digits into groups of 8, 4, 4, 4
    // and 12, filling the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) texto += '-';
    texto += kCifras[b[i] >> 4];
    texto += kCifras[b[i] & 0x0F];
  }
  return texto;
}

}  // namespace quorvia::plataforma
