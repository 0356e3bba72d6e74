// The MD5 of a file's whole contents, noted on the file by whoever wrote it
// as the bytes went by, so that an upload need not read the file twice. The
// note names the file as it was when noted (device, inode, size, time of
// last modification to the nanosecond) and counts only while the file still
// is that: a reader checks it against the descriptor it reads. A writer that
// cannot vouch for every byte leaves no note; any doubt means reading the
// file. The note is an extended attribute, which macOS keeps on its files too.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvia::plataforma {

using Md5 = std::array<std::uint8_t, 16>;

// Notes `md5` on the open file `fd` as the digest of what it holds now.
// False when the file system keeps no such note (the reader will then read).
bool anotarResumen(int fd, const Md5& md5);
// The digest noted on `fd`, when the note is well formed and names the file
// as it stands now; none otherwise.
std::optional<Md5> resumenAnotado(int fd);
// Removes the note, if any, before the file changes or when it is in doubt.
void olvidarResumen(int fd);
void olvidarResumen(const std::filesystem::path& archivo);

}  // namespace quorvia::plataforma
