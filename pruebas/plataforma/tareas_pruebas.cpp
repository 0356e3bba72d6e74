#include "plataforma/tareas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace quorvia::plataforma {
namespace {

using namespace std::chrono_literals;

TEST(Tareas, EsperarQuedanDejaFueraLaQueSigueEsperando) {
  Tareas tareas;
  std::promise<void> soltar;
  auto soltada = soltar.get_future().share();
  std::atomic<int> rapidas{0};
  tareas.lanzar([soltada] { soltada.wait(); });
  for (int i = 0; i < 8; ++i) tareas.lanzar([&] { ++rapidas; });
  // Returns while the first task still waits, after every other one ended.
  tareas.esperarQuedan(1);
  EXPECT_EQ(rapidas.load(), 8);
  soltar.set_value();
  tareas.esperarTodas();
}

TEST(Tareas, TareasQueBloqueanCorrenTodasALaVez) {
  // Each task blocks until every one of them has started: only a pool that
  // grows while all its threads are busy lets them all finish. The time limit
  // turns a starved pool into a failure instead of a hang.
  constexpr int kTareas = 24;
  Tareas tareas;
  std::mutex m;
  std::condition_variable cv;
  int empezadas = 0;
  std::atomic<int> completas{0};
  const auto limite = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; i < kTareas; ++i) {
    tareas.lanzar([&] {
      std::unique_lock l(m);
      ++empezadas;
      cv.notify_all();
      if (cv.wait_until(l, limite, [&] { return empezadas == kTareas; })) ++completas;
    });
  }
  tareas.esperarTodas();
  EXPECT_EQ(completas.load(), kTareas);
  EXPECT_GE(tareas.hilos(), static_cast<std::size_t>(kTareas));
}

TEST(Tareas, ReutilizaHilosLibres) {
  Tareas tareas;
  std::atomic<int> hechas{0};
  for (int ronda = 0; ronda < 20; ++ronda) {
    tareas.lanzar([&] { ++hechas; });
    tareas.esperarTodas();
  }
  EXPECT_EQ(hechas.load(), 20);
  EXPECT_EQ(tareas.hilos(), 1u);

  // Three at once after that: the idle thread takes one, two more are added.
  std::mutex m;
  std::condition_variable cv;
  int dentro = 0;
  const auto limite = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; i < 3; ++i) {
    tareas.lanzar([&] {
      std::unique_lock l(m);
      ++dentro;
      cv.notify_all();
      cv.wait_until(l, limite, [&] { return dentro == 3; });
    });
  }
  tareas.esperarTodas();
  EXPECT_EQ(dentro, 3);
  EXPECT_EQ(tareas.hilos(), 3u);
}

TEST(Tareas, EsperarTodasIncluyeLasLanzadasPorTareas) {
  // A chain (each task starts the next one after a pause) and a tree (each task
  // starts two): esperarTodas returns only when the last descendant is done.
  Tareas tareas;
  std::atomic<int> cadena{0};
  std::function<void(int)> eslabon = [&](int resto) {
    std::this_thread::sleep_for(200us);
    if (resto > 0) tareas.lanzar([&, resto] { eslabon(resto - 1); });
    ++cadena;
  };
  std::atomic<int> arbol{0};
  std::function<void(int)> rama = [&](int profundidad) {
    ++arbol;
    if (profundidad == 0) return;
    for (int i = 0; i < 2; ++i) tareas.lanzar([&, profundidad] { rama(profundidad - 1); });
  };
  tareas.lanzar([&] { eslabon(49); });
  tareas.lanzar([&] { rama(6); });
  tareas.esperarTodas();
  EXPECT_EQ(cadena.load(), 50);
  EXPECT_EQ(arbol.load(), (1 << 7) - 1);
}

TEST(Tareas, ElDestructorEsperaLasTareasPendientes) {
  std::atomic<int> hechas{0};
  {
    Tareas tareas;
    for (int i = 0; i < 8; ++i) {
      tareas.lanzar([&] {
        std::this_thread::sleep_for(5ms);
        ++hechas;
      });
    }
  }
  EXPECT_EQ(hechas.load(), 8);
}

TEST(Tareas, LasCompartidasSonUnaSolaYFuncionan) {
  EXPECT_EQ(&Tareas::compartidas(), &Tareas::compartidas());
  std::atomic<int> hechas{0};
  for (int i = 0; i < 4; ++i) Tareas::compartidas().lanzar([&] { ++hechas; });
  Tareas::compartidas().esperarTodas();
  EXPECT_EQ(hechas.load(), 4);
}

}  // namespace
}  // namespace quorvia::plataforma
