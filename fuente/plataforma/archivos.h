// Whole-file reads and atomic writes: a reader sees the old or the new file,
// never a partial one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::plataforma {

// None when the file is missing or unreadable.
std::optional<std::string> leerArchivo(const std::filesystem::path& ruta);
// None only when the file is missing. One that is there but cannot be read now
// (EMFILE, EIO, EACCES, a folder in its place) throws ErrorPlataforma (POSIX
// domain): a caller that would replace what it reads must not take that for
// a missing file.
std::optional<std::string> leerSiExiste(const std::filesystem::path& ruta);
// Everything left to read from an open descriptor (which stays open); none on a read error.
std::optional<std::string> leerDescriptor(int fd);

// Writes a temporary file beside `ruta` with the given mode, flushes it to
// disk, renames it over `ruta` and flushes the directory. Throws ErrorPlataforma
// (POSIX domain) and leaves no temporary file behind on failure.
void escribirAtomico(const std::filesystem::path& ruta, std::string_view contenido,
                     std::filesystem::perms modo = std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);

// Removes the temporary files that writers of `ruta` left beside it when they
// died between creating and renaming them (a process killed mid-write). Only
// for files that one process writes at a time. Never throws.
void quitarTemporalesAbandonados(const std::filesystem::path& ruta) noexcept;

}  // namespace quorvia::plataforma
