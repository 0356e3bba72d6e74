#include "plataforma/registro.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::plataforma {
namespace {

TEST(Registro, LasLineasLleganExactasAlSumidero) {
  RegistroEnMemoria memoria;
  CanalRegistro arbol("com.quorvia.desktop.drive", "arbol");
  CanalRegistro cambios("com.quorvia.desktop.drive", "cambios");
  // Format directives and a NUL-free multi-line text must arrive as written.
  arbol.error("fallo %s %n 100%");
  cambios.defecto("línea 1\nlínea 2");
  arbol.info("");
  arbol.escribir(NivelRegistro::defecto, "directo");

  const std::vector<LineaRegistro> esperadas = {
      {"com.quorvia.desktop.drive", "arbol", NivelRegistro::error, "fallo %s %n 100%"},
      {"com.quorvia.desktop.drive", "cambios", NivelRegistro::defecto, "línea 1\nlínea 2"},
      {"com.quorvia.desktop.drive", "arbol", NivelRegistro::info, ""},
      {"com.quorvia.desktop.drive", "arbol", NivelRegistro::defecto, "directo"},
  };
  EXPECT_EQ(memoria.lineas(), esperadas);
  EXPECT_EQ(memoria.textos("arbol"), (std::vector<std::string>{"fallo %s %n 100%", "", "directo"}));
  EXPECT_EQ(memoria.textos("cambios"), (std::vector<std::string>{"línea 1\nlínea 2"}));
  EXPECT_TRUE(memoria.textos("errores").empty());
}

TEST(Registro, ElUltimoSumideroInstaladoRecibeYAlDestruirseDevuelveElAnterior) {
  CanalRegistro canal("s", "c");
  RegistroEnMemoria exterior;
  auto medio = std::make_unique<RegistroEnMemoria>();
  auto interior = std::make_unique<RegistroEnMemoria>();
  canal.info("1");
  // Destroyed out of order: the middle one leaves, the innermost keeps receiving.
  medio.reset();
  canal.info("2");
  interior.reset();
  canal.info("3");
  EXPECT_EQ(exterior.textos("c"), (std::vector<std::string>{"3"}));

  {
    RegistroEnMemoria otro;
    canal.info("4");
    EXPECT_EQ(otro.textos("c"), (std::vector<std::string>{"4"}));
  }
  canal.info("5");
  EXPECT_EQ(exterior.textos("c"), (std::vector<std::string>{"3", "5"}));
}

TEST(Registro, SinSumideroVaAlDiarioSinInterpretarFormatos) {
  // Runs the journal path; under the sanitizers a text used as a format
  // ("%n", "%s" with no argument) would crash or be reported.
  CanalRegistro canal("com.quorvia.desktop.drive", "pruebas");
  canal.error("%s%s%s%n%n %d");
  canal.defecto("100% seguro");
  canal.info("MESSAGE=falso\nPRIORITY=0");
  RegistroEnMemoria memoria;
  canal.info("despues");
  EXPECT_EQ(memoria.textos("pruebas"), (std::vector<std::string>{"despues"}));
}

TEST(Registro, LineasDesdeVariosHilos) {
  constexpr int kHilos = 8;
  constexpr int kLineas = 300;
  auto escribir = [](const std::string& categoria) {
    std::vector<std::thread> hilos;
    for (int h = 0; h < kHilos; ++h) {
      hilos.emplace_back([h, categoria] {
        CanalRegistro canal("s", categoria + std::to_string(h));
        for (int i = 0; i < kLineas; ++i) canal.info(std::to_string(i));
      });
    }
    return hilos;
  };
  auto enOrden = [](const std::vector<std::string>& textos) {
    for (std::size_t i = 1; i < textos.size(); ++i) {
      if (std::stoi(textos[i - 1]) >= std::stoi(textos[i])) return false;
    }
    return true;
  };

  RegistroEnMemoria memoria;
  for (auto& hilo : escribir("a")) hilo.join();
  EXPECT_EQ(memoria.lineas().size(), static_cast<std::size_t>(kHilos * kLineas));
  for (int h = 0; h < kHilos; ++h) {
    auto textos = memoria.textos("a" + std::to_string(h));
    EXPECT_EQ(textos.size(), static_cast<std::size_t>(kLineas));
    EXPECT_TRUE(enOrden(textos));
  }

  // Sinks installed and removed while the threads write: lines taken by them
  // are missing here, the rest keep each thread's order and none repeats.
  auto hilos = escribir("b");
  for (int i = 0; i < 200; ++i) {
    RegistroEnMemoria pasajero;
    std::this_thread::yield();
  }
  for (auto& hilo : hilos) hilo.join();
  for (int h = 0; h < kHilos; ++h) {
    auto textos = memoria.textos("b" + std::to_string(h));
    EXPECT_LE(textos.size(), static_cast<std::size_t>(kLineas));
    EXPECT_TRUE(enOrden(textos));
  }
}

}  // namespace
}  // namespace quorvia::plataforma
