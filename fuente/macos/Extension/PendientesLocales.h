// What the user put on the drive that the service does not have yet: items
// whose upload failed, by container and file name, and the server folders kept
// on disk after the service deleted them because something inside was still
// waiting. Survives restarts in the extension's user defaults; every change is
// stored at once, and a store that fails is logged and tried again at the next
// change. Stored sets that cannot be read yet are read again at every change,
// and nothing is stored before they have been: the changes made meanwhile
// then go over them. Usable from any thread.
//
// A kept folder goes once neither it nor any kept folder below it holds
// pending items. Below is known from the parent folder recorded with each kept
// folder; a kept folder whose parent is not known may be below any kept folder
// of its place (its expedient, or the user's own documents), so while it holds
// pending items none of them goes.
//
// A failed creation is also remembered by the identifier the system gave the
// new item, so that its next attempt under another name or in another
// container drops the pair it no longer is.
//
// Names that are not UTF-8: the service speaks UTF-8 JSON, so such a name can
// never reach it, and the drive host refuses to create one (EILSEQ). One that
// reaches this store anyway is kept, never dropped: its stored form is "/"
// followed by its bytes with every "%" and every byte outside a UTF-8
// sequence written as %XX. No file name or item identifier holds "/", so that
// form is never another entry's.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
  // Kept folder identifier to its parent folder's id (0 at the top of its place).
  const std::string nombreMadres = "quorvia.madresConservadas.v1";
  // Failed creations: the new item's identifier, U+001F, then its pending entry.
  const std::string nombrePlantillas = "quorvia.pendientesPorPlantilla.v1";

  // The upload of `nombre` into the container `padre` failed / has now
  // succeeded. `plantilla`, when given, is the identifier the system gave the
  // new item: a pair earlier recorded for it under another name or container
  // is dropped.
  void fallo(std::string_view padre, std::string_view nombre, std::string_view plantilla = {});
  void subio(std::string_view padre, std::string_view nombre, std::string_view plantilla = {});
  // Whether items wait directly in this container (not in its subfolders).
  bool hayEn(std::string_view contenedor);

  // Keeps a server folder on disk although the service deleted it. `madre`:
  // the id of its parent folder, 0 at the top of its place; none when not known.
  void anotarConservada(std::string_view id, std::optional<std::int64_t> madre = std::nullopt);
  // The kept folders that may go now, sorted; none while the stored sets
  // cannot be read. They stay kept, and are not handed to another caller,
  // until confirmed (the system took their deletion) or handed back.
  std::vector<std::string> tomarConservadasSinPendientes();
  void confirmarLiberadas(const std::vector<std::string>& ids);
  void devolverLiberadas(const std::vector<std::string>& ids);

 private:
  bool hayEnSinCerrojo(std::string_view contenedor) const;
  // The kept folders that hold pending items or have such a kept folder below them.
  std::set<std::string> ocupadasSinCerrojo() const;
  // Records (or drops, with an empty entry) the pending pair of a creation.
  void anotarPlantillaSinCerrojo(std::string_view plantilla, const std::string& entrada);
  // Reads the stored sets unless they were read already, then replays over
  // them what changed meanwhile; false while they cannot be read.
  bool cargarSinCerrojo();
  // One change, made now or replayed once the stored sets are read.
  struct Cambio {
    enum class Tipo { fallo, subio, conservada } tipo;
    // fallo/subio: the container, the name and the creation; conservada: the folder.
    std::string padre;
    std::string nombre;
    std::string plantilla;
    std::optional<std::int64_t> madre;
  };
  void aplicarSinCerrojo(const Cambio& cambio);
  // Stores one set; on failure logs it (once until a store succeeds again) and
  // leaves the key to be stored again by reintentarSinCerrojo.
  void guardar(const std::string& clave);
  void reintentarSinCerrojo();

  plataforma::Preferencias almacen_;
  mutable std::mutex cerrojo_;
  // container identifier + U+001F + file name
  std::set<std::string> pendientes_;
  std::set<std::string> conservadas_;
  plataforma::DiccionarioEnteros madres_;
  // Creation identifier to its pending entry.
  std::map<std::string, std::string> plantillas_;
  // Handed to a caller that has not yet confirmed them nor handed them back.
  std::set<std::string> liberadas_;
  // Keys whose last store failed.
  std::set<std::string> sinGuardar_;
  bool cargada_ = false;
  bool lecturaFallando_ = false;
  // The changes made before the stored sets could be read, in order.
  std::vector<Cambio> cambiosSinLeer_;
};

}  // namespace quorvia
