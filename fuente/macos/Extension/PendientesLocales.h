// What the user put on the drive that the service does not have yet: items
// whose upload failed, by container and file name, and the server folders kept
// on disk after the service deleted them because something inside was still
// waiting. Survives restarts in the extension's user defaults; every change is
// stored at once, and a store that fails is logged and tried again at the next
// change. Stored sets that cannot be read yet are read again at every change,
// and nothing is stored before they have been: the changes made meanwhile
// then go over them. Usable from any thread.
//
// Names that are not UTF-8: the service speaks UTF-8 JSON, so such a name can
// never reach it, and the drive host refuses to create one (EILSEQ). One that
// reaches this store anyway is kept, never dropped: its stored form is "/"
// followed by its bytes with every "%" and every byte outside a UTF-8
// sequence written as %XX. No file name or item identifier holds "/", so that
// form is never another entry's.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/preferencias.h"

namespace quorvia {

class PendientesLocales {
 public:
  // Reads both sets back from `almacen` (a missing or mistyped value is an
  // empty set; one that cannot be read now is read later).
  explicit PendientesLocales(plataforma::Preferencias almacen);
  PendientesLocales(const PendientesLocales&) = delete;
  PendientesLocales& operator=(const PendientesLocales&) = delete;

  // The process's instance, on the extension's standard user defaults.
  static PendientesLocales& compartida();

  // The defaults keys of the two sets, each an array of texts.
  const std::string nombrePendientes = "quorvia.pendientesLocales.v1";
  const std::string nombreConservadas = "quorvia.carpetasConservadas.v1";

  // The upload of `nombre` into the container `padre` failed / has now succeeded.
  void fallo(std::string_view padre, std::string_view nombre);
  void subio(std::string_view padre, std::string_view nombre);
  // Whether items wait directly in this container (not in its subfolders).
  bool hayEn(std::string_view contenedor) const;

  // Keeps a server folder on disk although the service deleted it.
  void anotarConservada(std::string_view id);
  // The kept folders that no longer hold pending items, sorted; they stop
  // being kept. None while the stored sets cannot be read.
  std::vector<std::string> tomarConservadasSinPendientes();
  // Whether any folder is being kept.
  bool hayConservadas() const;

 private:
  bool hayEnSinCerrojo(std::string_view contenedor) const;
  // Reads the stored sets unless they were read already; false while they cannot be.
  bool cargarSinCerrojo() const;
  // Stores one set; on failure logs it (once until a store succeeds again) and
  // leaves the key to be stored again by reintentarSinCerrojo.
  void guardar(const std::string& clave);
  void reintentarSinCerrojo();

  plataforma::Preferencias almacen_;
  mutable std::mutex cerrojo_;
  // Read lazily (a query may be the one that gets to read them): mutable.
  // container identifier + U+001F + file name
  mutable std::set<std::string> pendientes_;
  mutable std::set<std::string> conservadas_;
  // Keys whose last store failed.
  std::set<std::string> sinGuardar_;
  mutable bool cargada_ = false;
  mutable bool lecturaFallando_ = false;
  // Before the stored sets could be read: each entry's last change (true:
  // added), to go over them once they are.
  mutable std::map<std::string, bool> cambiosPendientes_;
  mutable std::map<std::string, bool> cambiosConservadas_;
};

}  // namespace quorvia
