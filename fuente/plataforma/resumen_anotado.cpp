/*
 * Keeps a file's MD5 in an extended attribute whose text starts with the file's identity from
 * fstat, followed by the digest as 32 lowercase hex digits. anotarResumen writes that text.
 * resumenAnotado reads it back and rebuilds the identity from the current fstat, so a note from a
 * file that has since changed, moved or grown no longer matches.
 */
#include "plataforma/resumen_anotado.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace quorvia::plataforma {

namespace {

constexpr const char* kAtributo = "user.quorvia.resumen";

// "1 <device> <inode> <size> <seconds> <nanoseconds> <md5 hex>": the
// version first, so a note of another layout is never misread.
std::string identidad(const struct stat& st) {
  char texto[128];
  // The five numbers and the version fit well within 128 bytes.
  std::snprintf(texto, sizeof texto, "1 %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %ld ",
                static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  return texto;
}

// Only lowercase is accepted, as anotarResumen writes it; an uppercase digit rejects the note.
int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool anotarResumen(int fd, const Md5& md5) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string nota = identidad(st);
  static constexpr char kDigitos[] = "0123456789abcdef";
  for (const auto b : md5) {
    nota += kDigitos[b >> 4];
    nota += kDigitos[b & 0xf];
  }
  return ::fsetxattr(fd, kAtributo, nota.data(), nota.size(), 0) == 0;
}

std::optional<Md5> resumenAnotado(int fd) {
  // An attribute longer than 160 bytes makes fgetxattr fail, so largo is negative and none is
  // returned.
  char nota[160];
  const ssize_t largo = ::fgetxattr(fd, kAtributo, nota, sizeof nota);
  struct stat st {};
  if (largo <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string esperado = identidad(st);
  const std::string_view leida(nota, static_cast<std::size_t>(largo));
  // Exact length and prefix: a note for another size or mtime fails here.
  if (leida.size() != esperado.size() + 32 || !leida.starts_with(esperado)) return std::nullopt;
  Md5 md5{};
  for (std::size_t i = 0; i < md5.size(); ++i) {
    const int alto = valorHex(leida[esperado.size() + 2 * i]);
    const int bajo = valorHex(leida[esperado.size() + 2 * i + 1]);
    if (alto < 0 || bajo < 0) return std::nullopt;
    // For example, "a3" gives 10 << 4 | 3, that is 0xa3.
    md5[i] = static_cast<std::uint8_t>(alto << 4 | bajo);
  }
  return md5;
}

void olvidarResumen(int fd) { ::fremovexattr(fd, kAtributo); }

void olvidarResumen(const std::filesystem::path& archivo) {
  ::removexattr(archivo.c_str(), kAtributo);
}

}  // namespace quorvia::plataforma
