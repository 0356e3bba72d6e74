// What the drive does when the user writes: new files and edits are written
// to staging copies and handed to the upload queue; folders, renames and
// moves of the service's items go to the provider at once, and the call
// waits for its answer (up to the time limit); deletions are asked of the
// provider, which refuses them for the service's items. Files only this
// host knows (not uploaded yet, or editors' temporaries) are renamed and
// deleted like local files; one saved over a document of the service (the
// usual "write a copy, rename it over the original") becomes that
// document's new contents. A document renamed to an editor's backup or
// temporary name is moved aside locally (the service never hears of that
// name), and a file then created or saved under its name is its new
// contents. Every answer is an errno (0: done).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "anfitrion/CacheContenido.h"
#include "anfitrion/ColaLocal.h"
#include "anfitrion/Espera.h"
#include "anfitrion/Materializador.h"
#include "anfitrion/Replica.h"
#include "anfitrion/ResumenEscritura.h"
#include "anfitrion/Sincronizador.h"
#include "plataforma/proveedor.h"

namespace quorvia::anfitrion {

class Escritura {
 public:
  struct Partes {
    std::string dominio;
    std::shared_ptr<plataforma::ProveedorReplicado> proveedor;
    std::shared_ptr<Replica> replica;
    std::shared_ptr<CacheContenido> cache;
    std::shared_ptr<ColaLocal> cola;
    std::shared_ptr<Materializador> materializador;
    std::shared_ptr<Sincronizador> sincronizador;
    std::chrono::steady_clock::duration limite = std::chrono::seconds(30);
  };
  explicit Escritura(Partes partes);

  struct Resultado {
    int error = 0;
    std::string id;    // the item created or opened
    std::string ruta;  // its staging copy (files)
  };

  // A new file `nombre` in `padre`, open for writing (call `cerrar` when done).
  Resultado crearArchivo(const std::string& padre, const std::string& nombre);
  // The staging copy of the file behind inode `inodo`, registered as open
  // for writing; with `truncar` the old contents are not needed.
  Resultado abrirParaEscribir(std::uint64_t inodo, bool truncar);
  // A writer of the staging file `preparado` is done; `fd` is its
  // descriptor, still open (-1 when it has none).
  void cerrar(const std::string& preparado, int fd = -1);
  // Changes the length of the file behind `inodo` without an open file.
  int truncar(std::uint64_t inodo, std::int64_t tamano);
  // A writer's write into `preparado`, and a change of its length through
  // its descriptor: one at a time per file, the digest of what it holds kept
  // along (ResumenesEscritura).
  ssize_t escribir(const std::string& preparado, std::int64_t desde,
                   const ResumenesEscritura::Escritor& escribir) {
    return resumenes_.escribir(preparado, desde, escribir);
  }
  int truncarAbierto(const std::string& preparado, int fd, std::int64_t tamano) {
    return resumenes_.truncar(preparado, fd, tamano);
  }

  // A folder `nombre` in `padre`, made on the service before it returns. An
  // earlier creation of that name still unanswered (its caller gave up at the
  // time limit, but the service may yet make it) is waited for: `EEXIST`
  // when it made the folder, a creation of this call's own when it failed.
  Resultado crearCarpeta(const std::string& padre, const std::string& nombre);
  int renombrar(const std::string& padre, const std::string& nombre,
                const std::string& nuevoPadre, const std::string& nuevoNombre, unsigned flags);
  int borrar(const std::string& padre, const std::string& nombre, bool carpeta);

 private:
  std::mutex& franja(const std::string& id);
  // One try of `abrirParaEscribir`; EAGAIN when the item changed identity meanwhile.
  Resultado abrirUnaVez(std::uint64_t inodo, bool truncar);
  // Reserves the item `buscar` finds against uploads, waiting out one under
  // way (a rename must not meet one).
  int reservar(const std::function<std::optional<ItemReplica>()>& buscar,
               std::chrono::steady_clock::time_point hasta, ItemReplica& item);
  // A new local file whose creation was already sent.
  bool enviado(const ItemReplica& local) const;
  int renombrarLocal(const ItemReplica& origen, const std::string& nuevoPadre,
                     const std::string& nuevoNombre, std::chrono::steady_clock::time_point hasta);
  // The local file `local` (reserved) saved over the item `documento`, to be
  // found as `nuevoNombre` of `nuevoPadre` if a creation under way makes it
  // a document meanwhile: its bytes become that item's pending contents, and
  // the local file goes. `suCopia`: the local file is the copy an editor
  // moved `documento` aside as (renaming the document itself may have shown
  // it again already).
  int guardarEncima(const ItemReplica& local, const std::string& documento,
                    const std::string& nuevoPadre, const std::string& nuevoNombre,
                    std::chrono::steady_clock::time_point hasta, bool suCopia = false);
  int renombrarDelServicio(const ItemReplica& origen, const std::string& nuevoPadre,
                           const std::string& nuevoNombre);
  // `documento` moved aside as a new local file `nuevoNombre` of
  // `nuevoPadre` holding the bytes the drive showed for it.
  int apartar(const ItemReplica& documento, const std::string& nuevoPadre,
              const std::string& nuevoNombre);
  // A new staging file with the bytes the drive shows for `id` (fetched
  // when they are not on disk); 0, or the errno.
  int copiarLoQueMuestra(const std::string& id, std::string& copia);
  void invalidar(const Invalidaciones& inv);
  // A local item goes, with its change and its staging files.
  void quitarLocal(const std::string& id);

  Partes p_;
  // Folder creations sent and not answered yet, by (parent, name).
  struct CarpetasEnCurso {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Espera<Resultado>>> esperas;
  };
  const std::shared_ptr<CarpetasEnCurso> carpetasEnCurso_ = std::make_shared<CarpetasEnCurso>();
  // Edits of one item are prepared one at a time (by a lock chosen by its identifier).
  std::array<std::mutex, 32> franjas_;
  ResumenesEscritura resumenes_;
};

}  // namespace quorvia::anfitrion
