#include "Extension/MemoriaCarpetas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Extension/AlmacenExtension.h"
#include "apoyo/archivo_ilegible.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo/reloj_manual.h"
#include "plataforma/registro.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using plataforma::DiccionarioEnteros;
using pruebas::EntornoTemporal;
using pruebas::RelojManual;

constexpr const char* kMemoria = "quorvia.memoriaCarpetas.v1";

class MemoriaCarpetasPrueba : public ::testing::Test {
 protected:
  ~MemoriaCarpetasPrueba() override {
    // A save still asleep would hold the executor's destructor forever.
    reloj.avanzar(24h);
    tareas.esperarTodas();
  }

  std::shared_ptr<MemoriaCarpetas> nueva() {
    return MemoriaCarpetas::crear(preferenciasExtension(), tareas, reloj);
  }
  std::optional<DiccionarioEnteros> guardado() const {
    return preferenciasExtension().enteros(kMemoria);
  }
  // Lets the pending save run.
  void pasarUnSegundo() {
    ASSERT_TRUE(reloj.esperarDormidos(1));
    reloj.avanzar(1s);
    tareas.esperarTodas();
  }

  EntornoTemporal entorno;
  RelojManual reloj;
  plataforma::Tareas tareas;
};

TEST_F(MemoriaCarpetasPrueba, Fantasmas) {
  auto memoria = nueva();
  memoria->anotar(9, std::nullopt);
  memoria->anotar(10, 120);
  struct Caso {
    Entero id;
    std::optional<Entero> radicadoNuevo;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {9, 120, "carp-0-9"},               // recorded without radicado, now under 120
      {9, std::nullopt, std::nullopt},    // still without
      {10, std::nullopt, "carp-120-10"},  // recorded under 120, now without
      {10, 120, std::nullopt},            // unchanged
      {10, 130, "carp-120-10"},           // moved to another expedient
      {11, 120, std::nullopt},            // never handed out
      {11, std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(memoria->fantasma(c.id, c.radicadoNuevo), c.esperado)
        << c.id << " " << (c.radicadoNuevo ? std::to_string(*c.radicadoNuevo) : "-");
  }
  // Asking changes nothing.
  EXPECT_EQ(memoria->fantasma(9, 120), "carp-0-9");

  memoria->olvidar(9);
  memoria->olvidar(10);
  for (const auto nuevo :
       {std::optional<Entero>(), std::optional<Entero>(120), std::optional<Entero>(130)}) {
    EXPECT_EQ(memoria->fantasma(9, nuevo), std::nullopt);
    EXPECT_EQ(memoria->fantasma(10, nuevo), std::nullopt);
  }
}

TEST_F(MemoriaCarpetasPrueba, DiezAnotacionesEnUnSegundoSonUnaSolaEscrituraConTodas) {
  auto memoria = nueva();
  DiccionarioEnteros esperado;
  for (Entero i = 1; i <= 10; ++i) {
    memoria->anotar(i, i % 2 == 0 ? std::optional<Entero>(100 + i) : std::nullopt);
    esperado[std::to_string(i)] = i % 2 == 0 ? 100 + i : 0;
    // The save job measures its wait from the clock when it starts: it is
    // asleep before time moves, or a late start would sleep past the second.
    if (i == 1) {
      ASSERT_TRUE(reloj.esperarDormidos(1));
    }
    reloj.avanzar(50ms);
  }
  ASSERT_TRUE(reloj.esperarDormidos(1));
  EXPECT_EQ(guardado(), std::nullopt);  // nothing written before the second is up
  reloj.avanzar(500ms);                 // 1 s after the first change
  tareas.esperarTodas();
  EXPECT_EQ(guardado(), esperado);
  EXPECT_EQ(reloj.siestas().size(), 1u);  // one save job, so one write

  // The same value again schedules nothing; a new change schedules the next save.
  memoria->anotar(4, 104);
  EXPECT_EQ(reloj.siestas().size(), 1u);
  memoria->anotar(4, 200);
  memoria->olvidar(1);
  memoria->olvidar(99);  // unknown: nothing to save
  pasarUnSegundo();
  EXPECT_EQ(reloj.siestas().size(), 2u);
  esperado["4"] = 200;
  esperado.erase("1");
  EXPECT_EQ(guardado(), esperado);
  EXPECT_EQ(reloj.siestas().back(), 1s);

  memoria->olvidar(99);
  memoria->anotar(4, 200);
  EXPECT_EQ(reloj.siestas().size(), 2u);
}

TEST_F(MemoriaCarpetasPrueba, LosValoresSobrevivenAUnReinicio) {
  {
    auto memoria = nueva();
    memoria->anotar(9, 120);
    memoria->anotar(10, std::nullopt);
    pasarUnSegundo();
  }
  auto reiniciada = nueva();
  EXPECT_EQ(reiniciada->fantasma(9, 130), "carp-120-9");
  EXPECT_EQ(reiniciada->fantasma(10, 130), "carp-0-10");
  EXPECT_EQ(reiniciada->fantasma(11, 130), std::nullopt);
}

TEST_F(MemoriaCarpetasPrueba, UnValorNoEnteroVaciaElMapaEntero) {
  const auto archivo = preferenciasExtension().archivo();
  std::filesystem::create_directories(archivo.parent_path());
  std::ofstream(archivo) << R"({"quorvia.memoriaCarpetas.v1": {"9": 120, "10": "130"}})";
  auto memoria = nueva();
  EXPECT_EQ(memoria->fantasma(9, 5), std::nullopt);
  EXPECT_EQ(memoria->fantasma(10, 5), std::nullopt);

  std::ofstream(archivo) << R"({"quorvia.memoriaCarpetas.v1": {"9": 120, "10": 1.5}})";
  EXPECT_EQ(nueva()->fantasma(9, 5), std::nullopt);

  std::ofstream(archivo) << R"({"quorvia.memoriaCarpetas.v1": {"9": 120, "10": 0}})";
  auto buena = nueva();
  EXPECT_EQ(buena->fantasma(9, 5), "carp-120-9");
  EXPECT_EQ(buena->fantasma(10, 5), "carp-0-10");
}

TEST_F(MemoriaCarpetasPrueba, UnGuardadoFallidoSeAnotaYSeReintenta) {
  plataforma::RegistroEnMemoria registro;
  // The suite's directory is a file for now: every write fails.
  const auto bloqueo = entorno.raiz() / "bloqueo";
  std::ofstream(bloqueo) << "x";
  const plataforma::Preferencias almacen(bloqueo / "extension.json");
  auto memoria = MemoriaCarpetas::crear(almacen, tareas, reloj);
  memoria->anotar(9, 120);
  ASSERT_TRUE(reloj.esperarSiestas(1));
  reloj.avanzar(1s);
  // The save failed, said so, and waits to try again without another change.
  ASSERT_TRUE(reloj.esperarSiestas(2));
  const auto errores = registro.textos("errores");
  ASSERT_EQ(errores.size(), 1u);
  EXPECT_NE(errores.front().find(kMemoria), std::string::npos) << errores.front();

  std::filesystem::remove(bloqueo);
  std::filesystem::create_directories(bloqueo);
  memoria->anotar(10, std::nullopt);
  reloj.avanzar(1min);
  tareas.esperarTodas();
  EXPECT_EQ(almacen.enteros(kMemoria), (DiccionarioEnteros{{"9", 120}, {"10", 0}}));
}

TEST_F(MemoriaCarpetasPrueba, UnMapaIlegibleNoSePisaYLoNuevoSeLeJunta) {
  ASSERT_TRUE(preferenciasExtension().poner(kMemoria, DiccionarioEnteros{{"9", 120}, {"10", 0}}));
  std::shared_ptr<MemoriaCarpetas> memoria;
  {
    pruebas::ArchivoIlegible ilegible(preferenciasExtension().archivo());
    memoria = nueva();
    memoria->anotar(11, 130);
    memoria->olvidar(10);
    // The delayed save comes while the map still cannot be read: it waits.
    ASSERT_TRUE(reloj.esperarSiestas(1));
    reloj.avanzar(1s);
    ASSERT_TRUE(reloj.esperarSiestas(2));
  }
  EXPECT_EQ(memoria->fantasma(9, 5), "carp-120-9");
  reloj.avanzar(1min);
  tareas.esperarTodas();
  EXPECT_EQ(guardado(), (DiccionarioEnteros{{"9", 120}, {"11", 130}}));
}

TEST_F(MemoriaCarpetasPrueba, ElGuardadoNoMantieneVivaLaMemoria) {
  auto memoria = nueva();
  std::weak_ptr<MemoriaCarpetas> debil = memoria;
  memoria->anotar(9, 120);
  ASSERT_TRUE(reloj.esperarDormidos(1));
  memoria.reset();
  EXPECT_TRUE(debil.expired());  // the scheduled save holds no strong reference
  reloj.avanzar(1s);
  tareas.esperarTodas();
  EXPECT_EQ(guardado(), std::nullopt);  // gone before its save: nothing written
}

TEST_F(MemoriaCarpetasPrueba, CambiosDesdeVariosHilosLleganAlGuardado) {
  auto memoria = nueva();
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h) {
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 50; ++i) memoria->anotar(h * 100 + i, h + 1);
    });
  }
  for (auto& hilo : hilos) hilo.join();
  pasarUnSegundo();
  const auto mapa = guardado();
  ASSERT_TRUE(mapa);
  EXPECT_EQ(mapa->size(), 200u);
  EXPECT_EQ(mapa->at("349"), 4);
  EXPECT_EQ(reloj.siestas().size(), 1u);
}

}  // namespace
}  // namespace quorvia
