// A stored file that cannot be read for a while, as under a momentary EIO,
// EMFILE or EACCES, in a way that holds for root too: the file waits beside
// its place and a folder stands in it (opening works, reading fails with
// EISDIR). `devolver`, or the end of the object, puts the file back as it was.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvia::pruebas {

class ArchivoIlegible {
 public:
  explicit ArchivoIlegible(std::filesystem::path archivo)
      : archivo_(std::move(archivo)), aparte_(archivo_.string() + ".aparte") {
    std::filesystem::rename(archivo_, aparte_);
    std::filesystem::create_directory(archivo_);
  }
  ~ArchivoIlegible() { devolver(); }
  ArchivoIlegible(const ArchivoIlegible&) = delete;
  ArchivoIlegible& operator=(const ArchivoIlegible&) = delete;

  void devolver() {
    if (devuelto_) return;
    devuelto_ = true;
    // Whatever a writer left in the folder meanwhile is a fault of its own.
    EXPECT_TRUE(std::filesystem::is_empty(archivo_)) << archivo_;
    std::filesystem::remove_all(archivo_);
    std::filesystem::rename(aparte_, archivo_);
  }

 private:
  std::filesystem::path archivo_;
  std::filesystem::path aparte_;
  bool devuelto_ = false;
};

}  // namespace quorvia::pruebas
