/*
 * Checks that errorPosix carries the POSIX domain and the errno value as its code. Its description
 * is the given context, a colon, then the system's message, and what() returns the same text.
 */
#include "plataforma/error_plataforma.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvia::plataforma {
namespace {

TEST(ErrorPlataforma, PosixLlevaDominioCodigoYContexto) {
  auto error = errorPosix(ENOENT, "abrir /no/existe");
  EXPECT_EQ(error.dominio(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error.codigo(), ENOENT);
  EXPECT_EQ(error.descripcion(), "abrir /no/existe: No such file or directory");
  EXPECT_STREQ(error.what(), error.descripcion().c_str());

  auto otro = errorPosix(ENOSPC, "escribir");
  EXPECT_EQ(otro.codigo(), ENOSPC);
  EXPECT_EQ(otro.descripcion(), "escribir: No space left on device");
}

}  // namespace
}  // namespace quorvia::plataforma
