/*
 * Implements the test helpers that call a replicated provider's item, fetchContents and enumerator
 * entry points and block on a future until the first answer arrives or kPlazoRespuesta passes.
 * Each request helper keeps its promise, call counter and progress slot in shared_ptrs captured by
 * the handler, so a handler call after the helper returned still finds live state. A second
 * promise holds the handler back until the provider's call has returned its progress object.
 * Listing goes through a recording observer whose state is copied after the first finishing call,
 * and listarTodo chains pages through each listing's next marker.
 */
#include "conductor_proveedor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace quorvia::pruebas {

namespace {

// Records what an items enumeration reports, and fulfils a promise on the
// first finishing call.
class ObservadorGrabador : public plataforma::ObservadorItems {
 public:
  // Batches are appended under the lock, so several didEnumerate calls before a finish build one
  // listing in arrival order.
  void didEnumerateItems(std::vector<plataforma::ItemCompartido> items) override {
    std::lock_guard bloqueo(cerrojo_);
    ++listado_.didEnumerate;
    for (auto& item : items) listado_.items.push_back(std::move(item));
  }
  // The outer optional is set even when the page is empty, which is how a complete listing differs
  // from one that never finished.
  void finishEnumeratingUpToPage(std::optional<plataforma::PaginaEnumeracion> siguiente) override {
    std::lock_guard bloqueo(cerrojo_);
    listado_.siguiente = std::move(siguiente);
    terminar();
  }
  void finishEnumeratingWithError(plataforma::ErrorPlataforma error) override {
    std::lock_guard bloqueo(cerrojo_);
    listado_.error = std::move(error);
    terminar();
  }
  std::future<void> fin() { return fin_.get_future(); }
  Listado copia() const {
    std::lock_guard bloqueo(cerrojo_);
    return listado_;
  }

 private:
  void terminar() {
    // Every finishing call is counted, but only the first fulfils the promise, since a second
    // set_value would throw std::future_error.
    if (++listado_.finales == 1) fin_.set_value();
  }
  mutable std::mutex cerrojo_;
  Listado listado_;
  std::promise<void> fin_;
};

// On timeout this records a non-fatal gtest failure and returns a value-initialised T, so a
// missing answer shows up as an empty result.
template <typename T>
T esperar(std::future<T>& futuro, const std::string& que) {
  if (futuro.wait_for(kPlazoRespuesta) != std::future_status::ready) {
    ADD_FAILURE() << "sin respuesta a " << que;
    return T{};
  }
  return futuro.get();
}

}  // namespace

// Identifiers come out in the order the observer received the items.
std::vector<std::string> Listado::identificadores() const {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item->itemIdentifier());
  return ids;
}

std::vector<std::string> Listado::nombres() const {
  std::vector<std::string> nombres;
  for (const auto& item : items) nombres.push_back(item->filename());
  return nombres;
}

RespuestaItem pedirItem(plataforma::ProveedorReplicado& proveedor, const std::string& id) {
  auto promesa = std::make_shared<std::promise<RespuestaItem>>();
  auto llamadas = std::make_shared<std::atomic<int>>(0);
  auto progreso = std::make_shared<std::shared_ptr<plataforma::Progreso>>();
  auto listo = std::make_shared<std::promise<void>>();
  auto listoFuturo = listo->get_future().share();
  auto futuro = promesa->get_future();
  *progreso = proveedor.item(
      id, [=](plataforma::ItemCompartido item, std::optional<plataforma::ErrorPlataforma> error) {
        listoFuturo.wait();  // the progress object is known once `item` returned
        // Only the first call builds the answer; a later call made before the caller reads the
        // counter raises llamadas to 2.
        if (++*llamadas != 1) return;
        RespuestaItem r{std::move(item), std::move(error), *progreso, 1,
                        (*progreso)->completedUnitCount()};
        promesa->set_value(std::move(r));
      });
  // *progreso is assigned by now, so opening the gate lets the handler read the returned progress
  // object.
  listo->set_value();
  auto r = esperar(futuro, "item(for: " + id + ")");
  // Replaces the 1 set in the handler with the count at this moment; after a timeout it stays 0 if
  // no call came.
  r.llamadas = llamadas->load();
  return r;
}

RespuestaContenido traerContenido(plataforma::ProveedorReplicado& proveedor,
                                  const std::string& id) {
  auto promesa = std::make_shared<std::promise<RespuestaContenido>>();
  auto llamadas = std::make_shared<std::atomic<int>>(0);
  auto progreso = std::make_shared<std::shared_ptr<plataforma::Progreso>>();
  auto listo = std::make_shared<std::promise<void>>();
  auto listoFuturo = listo->get_future().share();
  auto futuro = promesa->get_future();
  *progreso = proveedor.fetchContents(
      id, std::nullopt,
      [=](std::optional<std::filesystem::path> archivo, plataforma::ItemCompartido item,
          std::optional<plataforma::ErrorPlataforma> error) {
        listoFuturo.wait();
        if (++*llamadas != 1) return;
        RespuestaContenido r{std::move(archivo),
                             std::move(item),
                             std::move(error),
                             *progreso,
                             1,
                             (*progreso)->completedUnitCount()};
        promesa->set_value(std::move(r));
      },
      nullptr);
  listo->set_value();
  auto r = esperar(futuro, "fetchContents(for: " + id + ")");
  r.llamadas = llamadas->load();
  return r;
}

Listado listar(plataforma::ProveedorReplicado& proveedor, const std::string& contenedor,
               const plataforma::PaginaEnumeracion& pagina) {
  auto enumerador = proveedor.enumerator(contenedor);
  if (!enumerador) {
    ADD_FAILURE() << "sin enumerador para " << contenedor;
    return {};
  }
  auto observador = std::make_shared<ObservadorGrabador>();
  auto fin = observador->fin();
  enumerador->enumerateItems(observador, pagina);
  // The copy is taken only after the first finishing call or the timeout.
  esperar(fin, "enumerateItems de " + contenedor);
  return observador->copia();
}

Listado listarTodo(plataforma::ProveedorReplicado& proveedor, const std::string& contenedor) {
  Listado todo;
  plataforma::PaginaEnumeracion pagina(plataforma::kPaginaInicialPorNombre);
  // The 1000-round cap stops a provider that keeps handing out next pages.
  for (int vuelta = 0; vuelta < 1000; ++vuelta) {
    Listado parte = listar(proveedor, contenedor, pagina);
    for (auto& item : parte.items) todo.items.push_back(std::move(item));
    todo.didEnumerate += parte.didEnumerate;
    todo.finales += parte.finales;
    // error and siguiente describe only the last page fetched.
    todo.error = parte.error;
    todo.siguiente = parte.siguiente;
    // Stops on an error, on no finishing page at all (for example after a timeout), or on a finish
    // with an empty page, which marks the listing complete.
    if (parte.error || !parte.siguiente || !*parte.siguiente) return todo;
    pagina = **parte.siguiente;
  }
  ADD_FAILURE() << "el listado de " << contenedor << " no termina";
  return todo;
}

}  // namespace quorvia::pruebas
