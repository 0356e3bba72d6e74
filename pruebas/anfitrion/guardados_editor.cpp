#include "guardados_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fijo_montaje.h"

namespace quorvia::pruebas {

namespace fs = std::filesystem;

bool esTemporalDeEditor(const std::string& n) {
  auto termina = [&](std::string_view f) { return n.size() >= f.size() && n.ends_with(f); };
  return (n.starts_with(".~lock.") && termina("#")) || n.starts_with("~$") || termina(".swp") ||
         termina(".swx") || (n.starts_with(".") && termina(".kate-swp")) ||
         n.starts_with(".goutputstream-") || n == "4913" || termina("~") ||
         (n.size() >= 2 && n.starts_with("#") && termina("#")) || n.starts_with(".#") ||
         (n.starts_with("lu") && termina(".tmp"));
}

namespace {

int renombrar(const fs::path& de, const fs::path& a) {
  return errnoDe([&] { return ::rename(de.c_str(), a.c_str()); });
}

void borrar(const fs::path& ruta) {
  EXPECT_EQ(::unlink(ruta.c_str()), 0) << ruta << ": " << std::strerror(errno);
}

// A copy written beside the file and renamed over it; given up (deleted)
// when that fails, which always works for an editor's temporary.
int copiaEncima(const fs::path& temporal, const fs::path& ruta, const std::string& datos) {
  int rc = escribir(temporal, datos);
  if (rc == 0) rc = renombrar(temporal, ruta);
  if (rc != 0 && ::unlink(temporal.c_str()) != 0) {
    EXPECT_FALSE(esTemporalDeEditor(temporal.filename().string()))
        << temporal << ": " << std::strerror(errno);
  }
  return rc;
}

// The file moved to its backup name and written anew (as vim opens it,
// without truncating); when the new file cannot be made, the backup goes
// back, as vim does.
int respaldoYNuevo(const fs::path& ruta, const std::string& datos, bool conservar) {
  const fs::path respaldo = ruta.string() + "~";
  int rc = renombrar(ruta, respaldo);
  if (rc != 0) return rc;
  rc = escribir(ruta, datos, O_WRONLY | O_CREAT);
  if (rc != 0) {
    EXPECT_EQ(renombrar(respaldo, ruta), 0) << ruta;
    return rc;
  }
  if (!conservar) borrar(respaldo);
  return 0;
}

}  // namespace

GuardadoEditor guardarComoEditor(int forma, const fs::path& ruta, const std::string& datos,
                                 const std::string& unico,
                                 const std::function<std::string()>& autoguardado) {
  const fs::path carpeta = ruta.parent_path();
  const std::string nombre = ruta.filename().string();
  const fs::path respaldo = ruta.string() + "~";
  GuardadoEditor g;
  switch (forma) {
    case 0:
      g.como = "gedit";
      g.error = copiaEncima(carpeta / (".goutputstream-" + unico), ruta, datos);
      break;
    case 1:
      g.como = "vim";
      g.error = respaldoYNuevo(ruta, datos, false);
      break;
    case 2:
      g.como = "vim con respaldo";
      g.error = respaldoYNuevo(ruta, datos, true);
      break;
    case 3: {
      g.como = "Emacs";
      const fs::path autoguardadoRuta = carpeta / ("#" + nombre + "#");
      EXPECT_EQ(escribir(autoguardadoRuta, autoguardado()), 0) << autoguardadoRuta;
      g.error = respaldoYNuevo(ruta, datos, true);
      borrar(autoguardadoRuta);
      break;
    }
    case 4: {
      g.como = "LibreOffice";
      const fs::path cerrojo = carpeta / (".~lock." + nombre + "#");
      EXPECT_EQ(escribir(cerrojo, "ana,equipo"), 0) << cerrojo;
      g.error = copiaEncima(carpeta / ("lu" + unico + "x.tmp"), ruta, datos);
      borrar(cerrojo);
      break;
    }
    case 5: {
      // Its temporary gets the source's times before it is renamed over.
      g.como = "rsync";
      const fs::path temporal = carpeta / ("." + nombre + ".R" + unico);
      const timespec tiempos[2] = {{1700000000, 0}, {1700000000, 0}};
      g.error = escribir(temporal, datos);
      if (g.error == 0) {
        EXPECT_EQ(errnoDe([&] { return ::utimensat(AT_FDCWD, temporal.c_str(), tiempos, 0); }), 0);
        g.error = renombrar(temporal, ruta);
        if (g.error != 0) ::unlink(temporal.c_str());
      }
      break;
    }
    case 6:
      g.como = "Kate";
      g.error = copiaEncima(ruta.string() + ".K" + unico, ruta, datos);
      break;
    case 7:
      // vim's failed write: the backup is put back as it was.
      g.como = "vim devuelve el respaldo";
      g.queda = GuardadoEditor::Queda::antes;
      g.error = renombrar(ruta, respaldo);
      if (g.error == 0) {
        EXPECT_EQ(renombrar(respaldo, ruta), 0) << ruta;
      }
      break;
    default:
      // The backup deleted with nothing saved: a document of the service
      // shows again, a file only the drive had is gone.
      g.como = "respaldo borrado";
      g.queda = GuardadoEditor::Queda::nada;
      g.error = renombrar(ruta, respaldo);
      if (g.error == 0) borrar(respaldo);
  }
  return g;
}

}  // namespace quorvia::pruebas
