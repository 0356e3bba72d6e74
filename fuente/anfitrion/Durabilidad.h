// What makes the host's files outlive a power cut, not only a crash of the
// host: the bytes of a file and the names in a folder flushed to the disk,
// and copies that appear under their name only whole and flushed. A step
// that names a file (a replica row, a cache mark) comes after these return.
#pragma once

#include <filesystem>

namespace quorvia::anfitrion {

// Flushes the bytes of an open file. Throws ErrorPlataforma.
void sincronizarDescriptor(int fd, const std::filesystem::path& ruta);
// Flushes the bytes of a file. Throws ErrorPlataforma.
void sincronizarArchivo(const std::filesystem::path& ruta);
// Flushes a folder's entries: names created, renamed or removed in it.
// Throws ErrorPlataforma.
void sincronizarCarpeta(const std::filesystem::path& carpeta);

// Copies what is left to read of `desde` to `hacia` (in the kernel when the
// file systems allow it); 0 or the errno.
int copiarDescriptor(int desde, int hacia);

// Copies `origen` to `destino` (replacing it) through a temporary beside
// `destino` that is flushed, made 0600 and renamed; the folder is flushed
// too. `origen` stays. Throws ErrorPlataforma, leaving no temporary.
void copiarDurable(const std::filesystem::path& origen, const std::filesystem::path& destino);

// The name of the temporary `copiarDurable` writes for `destino`: a copy
// that was cut short leaves one behind.
std::filesystem::path temporalDeCopia(const std::filesystem::path& destino);
bool esTemporalDeCopia(const std::filesystem::path& ruta);

}  // namespace quorvia::anfitrion
