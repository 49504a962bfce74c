#include "common/trouble.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <mutex>

#include "common/files.h"
#include "common/text.h"

namespace tesmira {

namespace {

bool mentions(std::string_view lower, std::initializer_list<std::string_view> marks) {
  for (auto m : marks)
    if (lower.find(m) != std::string_view::npos) return true;
  return false;
}

// Thousands with a dot, as Spanish writes them: 4096 -> "4.096".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

// The level letter of a llama.cpp log line, "E text" or with its time stamp
// "0.00.009.457 E text"; else 0.
char log_level(std::string_view line) {
  if (line.size() >= 2 && line[1] == ' ' && line[0] >= 'A' && line[0] <= 'Z') return line[0];
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || line.size() < space + 3 || line[space + 2] != ' ')
    return 0;
  for (char c : line.substr(0, space))
    if ((c < '0' || c > '9') && c != '.') return 0;
  return line[space + 1];
}

}  // namespace

std::string sentence(Trouble trouble) {
  switch (trouble) {
    case Trouble::ContextExceeded:
      return "La conversación no cabe en el contexto del modelo. Envía el mensaje de nuevo o aumenta el "
             "contexto en Ajustes.";
    case Trouble::ModelUnreadable:
      return "No se pudo leer el archivo del modelo. Comprueba que sigue en la carpeta de modelos y que "
             "puedes abrirlo, o descárgalo de nuevo.";
    case Trouble::NotAModel:
      return "El archivo no es un modelo que el motor pueda cargar o está dañado. Descárgalo de nuevo o "
             "elige otro modelo.";
    case Trouble::OutOfMemory:
      return "No hay memoria suficiente para cargar este modelo. Cierra otras aplicaciones, reduce el "
             "contexto en Ajustes o elige un modelo más pequeño.";
    case Trouble::LoadFailed:
      return "El motor no pudo cargar el modelo. Inténtalo de nuevo o elige otro modelo.";
    case Trouble::NotReadyInTime:
      return "El motor no terminó de cargar el modelo a tiempo. Inténtalo de nuevo; si se repite, reduce el "
             "contexto en Ajustes o elige un modelo más pequeño.";
    case Trouble::ServerNotStarted:
      return "No se pudo iniciar el motor de inferencia (llama-server): falta junto a Tesmira o no se puede "
             "ejecutar. Vuelve a instalar Tesmira.";
    case Trouble::ServerExited:
      return "El motor de inferencia se cerró de forma inesperada. Vuelve a cargar el modelo para "
             "continuar.";
    case Trouble::ServerUnreachable:
      return "No se pudo conectar con el motor de inferencia. Vuelve a cargar el modelo e inténtalo de "
             "nuevo.";
    case Trouble::ServerError:
      return "El motor no pudo generar la respuesta. Envía el mensaje de nuevo; si se repite, vuelve a "
             "cargar el modelo.";
    case Trouble::ReplyDropped:
      return "Se cortó la conexión con el motor mientras respondía; se guardó lo recibido. Envía el mensaje "
             "de nuevo para seguir.";
    case Trouble::DownloadDropped:
      return "Se cortó la conexión durante la descarga. Lo descargado sigue guardado: comprueba tu conexión "
             "y pulsa Reanudar.";
    case Trouble::DownloadUnreachable:
      return "No se pudo conectar con el servidor de descarga. Comprueba tu conexión a internet y pulsa "
             "Reanudar.";
    case Trouble::SourceNotFound:
      return "El archivo ya no está en el servidor de descarga. Elige otro modelo del catálogo.";
    case Trouble::SourceForbidden:
      return "El servidor de descarga no permite bajar este archivo. Elige otro modelo del catálogo.";
    case Trouble::SourceFailing:
      return "El servidor de descarga tiene problemas ahora mismo. Espera unos minutos y pulsa Reanudar.";
    case Trouble::SourceRefused:
      return "El servidor de descarga rechazó la petición. Pulsa Reanudar más tarde o elige otro modelo.";
    case Trouble::DiskFull: return "No queda espacio en el disco. Libera espacio y pulsa Reanudar.";
    case Trouble::FileTooLarge:
      return "La carpeta de modelos no admite un archivo tan grande (pasa en discos con formato FAT32). "
             "Elige otra carpeta en Ajustes.";
    case Trouble::NotARegularFile:
      return "Un archivo de esta descarga en la carpeta de modelos " + std::string(kNotARegularFile) +
             ". Apártalo y pulsa Reanudar.";
    case Trouble::DiskWrite:
      return "No se pudo escribir en la carpeta de modelos. Comprueba que existe y que tienes permiso de "
             "escritura, y pulsa Reanudar.";
    case Trouble::ChecksumMismatch:
      return "El archivo descargado llegó dañado (su suma de comprobación no coincide) y se descartó. "
             "Descárgalo de nuevo.";
    case Trouble::CheckUnreadable:
      return "No se pudo leer el archivo descargado para comprobarlo. Lo descargado sigue guardado: "
             "comprueba "
             "la carpeta de modelos y pulsa Reanudar.";
    case Trouble::NotGguf:
      return "El archivo descargado no es un modelo GGUF y se descartó. Elige otro modelo del catálogo.";
    case Trouble::RemoteUnreachable:
      return "El servidor remoto no responde. Comprueba que el otro equipo está encendido, que su servidor "
             "sigue abierto y que la dirección en Ajustes > Otros equipos es la correcta.";
    case Trouble::RemoteKeyRefused:
      return "El servidor remoto rechazó la clave. Escribe la clave correcta en Ajustes > Otros equipos.";
    case Trouble::RemoteNotOpenAi:
      return "En esa dirección responde un servidor que no es compatible con OpenAI (no da su lista de "
             "modelos en /v1/models). Comprueba la dirección y el puerto.";
    case Trouble::RemoteCertificate:
      return "El certificado del servidor remoto no es válido: no lo firma ninguna autoridad en la que "
             "confíe "
             "este equipo, o es de otro nombre. Instala un certificado válido en el servidor o usa http:// "
             "en "
             "una red de confianza.";
    case Trouble::RemoteFailing:
      return "El servidor remoto respondió con un error. Espera un momento (puede estar cargando el modelo) "
             "y vuelve a intentarlo.";
    case Trouble::RemoteDropped:
      return "Se cortó la conexión con el servidor remoto mientras respondía; se guardó lo recibido. "
             "Comprueba que el otro equipo sigue disponible y envía el mensaje de nuevo.";
  }
  return "Algo salió mal. Inténtalo de nuevo.";
}

bool names_resume(Trouble trouble) { return sentence(trouble).find("Reanudar") != std::string::npos; }

std::string rpc_machine_sentence(std::string_view entry, bool other_version) {
  const std::string name(entry);
  if (other_version)
    return "El equipo " + name +
           " tiene un rpc-server de otra versión de llama.cpp. Arráncalo con el rpc-server de esta "
           "versión de Tesmira o quítalo de Otros equipos en Ajustes.";
  return "El equipo " + name +
         " no responde: comprueba que está encendido, en la misma red y con rpc-server en marcha, o "
         "quítalo de Otros equipos en Ajustes.";
}

std::string message_too_long_sentence(std::size_t tokens, std::uint32_t context) {
  return "Este mensaje es demasiado largo para el contexto del modelo (" + grouped(tokens) + " tokens de " +
         grouped(context) + "). Acórtalo o aumenta el contexto en Ajustes.";
}

void log_line(std::string_view area, std::string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(area.size()), area.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

std::string report(Trouble trouble, std::string_view area, std::string_view original) {
  if (!original.empty()) log_line(area, original);
  return sentence(trouble);
}

bool is_warning_line(std::string_view line) {
  return log_level(line) == 'W' || to_ascii_lower(line.substr(0, 8)) == "warning:";
}

bool is_error_line(std::string_view line) {
  if (is_warning_line(line)) return false;
  return log_level(line) == 'E' || mentions(to_ascii_lower(line), {"error", "failed"});
}

Trouble load_trouble(const std::deque<std::string>& lines) {
  // Warnings never fail a load: "failed to mlock … Cannot allocate memory" is not one.
  std::deque<std::string> said;
  for (const auto& line : lines)
    if (!is_warning_line(line)) said.push_back(line);
  // Memory first: a failed allocation is also reported as a failed load.
  for (const auto& line : said)
    if (mentions(to_ascii_lower(line),
                 {"out of memory", "failed to allocate", "unable to allocate", "cannot allocate memory",
                  "bad_alloc", "not enough memory", "insufficient memory"}))
      return Trouble::OutOfMemory;
  for (const auto& line : said)
    if (mentions(to_ascii_lower(line), {"failed to open", "permission denied", "no such file",
                                        "failed to mmap", "failed to read file"}))
      return Trouble::ModelUnreadable;
  for (const auto& line : said)
    if (mentions(to_ascii_lower(line),
                 {"invalid magic", "failed to read header", "unknown model architecture",
                  "error loading model", "failed to load model", "model loading error"}))
      return Trouble::NotAModel;
  return Trouble::LoadFailed;
}

Trouble chat_answer_trouble(long status, std::string_view body) {
  const std::string lower = to_ascii_lower(body);
  if (mentions(lower, {"exceed_context_size", "exceeds the available context", "context size"}))
    return Trouble::ContextExceeded;
  if (status == 503) return Trouble::ServerUnreachable;
  return Trouble::ServerError;
}

Trouble remote_status_trouble(long status) {
  if (status == 401 || status == 403) return Trouble::RemoteKeyRefused;
  if (status >= 500 && status <= 599) return Trouble::RemoteFailing;
  return Trouble::RemoteNotOpenAi;
}

Trouble source_status_trouble(long status) {
  if (status == 404 || status == 410) return Trouble::SourceNotFound;
  if (status == 401 || status == 403) return Trouble::SourceForbidden;
  if (status >= 500 && status <= 599) return Trouble::SourceFailing;
  return Trouble::SourceRefused;
}

Trouble disk_write_trouble(std::string_view system_text) {
  for (int e : {ENOSPC, EDQUOT})
    if (system_text.find(system_error_text(e)) != std::string_view::npos) return Trouble::DiskFull;
  if (system_text.find(system_error_text(EFBIG)) != std::string_view::npos) return Trouble::FileTooLarge;
  if (system_text.find(kNotARegularFile) != std::string_view::npos) return Trouble::NotARegularFile;
  return Trouble::DiskWrite;
}

}  // namespace tesmira
