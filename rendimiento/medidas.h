// What the benchmarks measure with: the process's peak resident size, wall
// time of a step, and shell commands (with quoted paths) that must succeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace quorvia::rendimiento {

// The peak resident size so far (VmHWM), in KiB; -1 when it cannot be read.
inline long picoKiB() {
  std::ifstream estado("/proc/self/status");
  std::string linea;
  while (std::getline(estado, linea)) {
    if (linea.rfind("VmHWM:", 0) == 0) return std::stol(linea.substr(6));
  }
  return -1;
}

// Starts the peak anew from the current resident size.
inline void reiniciarPico() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Wall time of `accion`, in seconds.
template <typename Accion>
double segundos(Accion&& accion) {
  const auto inicio = std::chrono::steady_clock::now();
  accion();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

// One row of a comparison: our step, the other tool's, and the ratio.
inline void fila(const char* que, double nuestro, const char* otro, double suyo) {
  std::printf("%-40s %9.4f s   %-34s %9.4f s   razón %.2f×\n", que, nuestro, otro, suyo,
              nuestro / suyo);
}

// `p` quoted for a shell command line.
inline std::string citar(const std::filesystem::path& p) {
  std::string s = "'";
  for (const char c : p.string()) {
    if (c == '\'') {
      s += "'\\''";
    } else {
      s += c;
    }
  }
  return s + "'";
}

// Runs a shell command; a benchmark whose peer fails has nothing to compare, so it stops.
inline void ejecutar(const std::string& orden) {
  if (std::system(orden.c_str()) != 0) {
    std::cerr << "falló: " << orden << "\n";
    std::exit(1);
  }
}

// A file of `mib` MiB of pseudo-random bytes (nothing compresses or dedups it).
inline void escribirAleatorio(const std::filesystem::path& archivo, std::size_t mib) {
  std::ofstream salida(archivo, std::ios::binary);
  std::string trozo(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < mib; ++i) {
    for (std::size_t k = 0; k < trozo.size(); k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&trozo[k], &x, 8);
    }
    salida.write(trozo.data(), static_cast<std::streamsize>(trozo.size()));
  }
}

}  // namespace quorvia::rendimiento
