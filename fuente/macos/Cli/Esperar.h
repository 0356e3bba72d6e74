// Running work on the shared executor from the command's synchronous main
// flow: `esperar` blocks until the work ends; `esperarConLimite` stops waiting
// after a time limit and leaves the work to finish on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <type_traits>
#include <utility>

#include "plataforma/tareas.h"

namespace quorvia::cli {

// Runs the operation as one independent task and blocks the calling thread,
// without a time limit, until it ends; returns its value or raises its error.
template <typename Operacion>
auto esperar(Operacion operacion) -> std::invoke_result_t<Operacion&> {
  using Valor = std::invoke_result_t<Operacion&>;
  std::counting_semaphore<> semaforo(0);
  std::exception_ptr error;
  if constexpr (std::is_void_v<Valor>) {
    plataforma::Tareas::compartidas().lanzar([&] {
      try {
        operacion();
      } catch (...) {
        error = std::current_exception();
      }
      semaforo.release();
    });
    semaforo.acquire();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Valor> valor;
    plataforma::Tareas::compartidas().lanzar([&] {
      try {
        valor.emplace(operacion());
      } catch (...) {
        error = std::current_exception();
      }
      semaforo.release();
    });
    semaforo.acquire();
    if (error) std::rethrow_exception(error);
    return std::move(*valor);
  }
}

// How an operation waited for with a limit ended: its value or its error.
template <typename Valor>
struct Desenlace {
  std::optional<Valor> valor;
  std::exception_ptr error;
};

// Runs the operation as one independent task and waits at most `limite` (real
// time) for it. None when time ran out; the task then ends unobserved, so the
// operation must own everything it touches.
template <typename Operacion>
auto esperarConLimite(Operacion operacion, std::chrono::milliseconds limite)
    -> std::optional<Desenlace<std::invoke_result_t<Operacion&>>> {
  using Valor = std::invoke_result_t<Operacion&>;
  struct Buzon {
    std::mutex cerrojo;
    std::condition_variable listo;
    std::optional<Desenlace<Valor>> desenlace;
  };
  auto buzon = std::make_shared<Buzon>();
  plataforma::Tareas::compartidas().lanzar([buzon, operacion = std::move(operacion)]() mutable {
    Desenlace<Valor> d;
    try {
      d.valor.emplace(operacion());
    } catch (...) {
      d.error = std::current_exception();
    }
    {
      std::lock_guard l(buzon->cerrojo);
      buzon->desenlace = std::move(d);
    }
    buzon->listo.notify_all();
  });
  std::unique_lock l(buzon->cerrojo);
  buzon->listo.wait_for(l, limite, [&] { return buzon->desenlace.has_value(); });
  return std::move(buzon->desenlace);
}

}  // namespace quorvia::cli
