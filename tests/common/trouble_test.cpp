// Every failure a person can meet -> the one Spanish sentence the page shows.
#include "common/trouble.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/files.h"

namespace tesmira {
namespace {

// Turns raw failures into Trouble values and checks the exact Spanish text that sentence() gives
// for them. Server answers, engine log lines, disk error texts and HTTP statuses go through their
// own classifier first, while failures with no text to read are given as enum values. The two
// later tests cover what hangs on those sentences: whether names_resume agrees with the wording,
// and how message_too_long_sentence writes its counts. No process, network or disk is involved, so
// a failing case points at the classifier or at the wording.
TEST(Trouble, EachFailureReadsAsItsSentence) {
  struct Case {
    const char* name;
    // Worked out while the table is being built, so the classifiers for all rows have run before
    // the loop below compares the first sentence.
    Trouble trouble;
    // Compared byte for byte, accents included. Neighbouring literals in a row join without a
    // separator, so the space that ends a fragment belongs to the sentence: "en " and "Ajustes."
    // give "en Ajustes.".
    std::string sentence;
  };
  // Different inputs may share a sentence: 404 and 410, 401 and 403, 500 and 503, ENOSPC and
  // EDQUOT. Order of judgement matters for load logs: the first out-of-memory case ends with the
  // same "exiting due to model loading error" as the damaged file, yet must read as lack of
  // memory, so that closing line cannot decide alone. The disk cases build their text with
  // system_error_text because disk_write_trouble is given words, not an errno, and must find them
  // with or without a prefix such as "escritura de a.gguf.part: ".
  const std::vector<Case> cases = {
      {"context exceeded",
       chat_answer_trouble(
           400, R"({"error":{"code":400,"message":"request (2097 tokens) exceeds the available )"
                R"(context size (2048 tokens), try increasing it","type":"exceed_context_size_error"}})"),
       "La conversación no cabe en el contexto del modelo. Envía el mensaje de nuevo o aumenta el contexto "
       "en "
       "Ajustes."},
      {"model file unreadable",
       load_trouble({"E gguf_init_from_file: failed to open GGUF file '/m/a.gguf' (Permission denied)"}),
       "No se pudo leer el archivo del modelo. Comprueba que sigue en la carpeta de modelos y que puedes "
       "abrirlo, o descárgalo de nuevo."},
      {"not a model",
       load_trouble(
           {"0.00.005.408 E gguf_init_from_reader: invalid magic characters: '%?i?', expected 'GGUF'",
            "0.00.009.457 E srv llama_server: exiting due to model loading error"}),
       "El archivo no es un modelo que el motor pueda cargar o está dañado. Descárgalo de nuevo o elige otro "
       "modelo."},
      {"out of memory while loading",
       load_trouble(
           {"ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 8589934592",
            "llama_model_load: error loading model: unable to allocate CPU buffer",
            "srv llama_server: exiting due to model loading error"}),
       "No hay memoria suficiente para cargar este modelo. Cierra otras aplicaciones, reduce el contexto en "
       "Ajustes o elige un modelo más pequeño."},
      {"out of memory, as ggml says it",
       load_trouble(
           {"/src/ggml/src/ggml.c:1644: GGML_ASSERT(ctx->mem_buffer != NULL) failed",
            "0.00.050.729 E ggml_aligned_malloc: insufficient memory (attempted to allocate  19.73 MB)"}),
       "No hay memoria suficiente para cargar este modelo. Cierra otras aplicaciones, reduce el contexto en "
       "Ajustes o elige un modelo más pequeño."},
      {"a load that fails for no known reason", load_trouble({"cargando pesos"}),
       "El motor no pudo cargar el modelo. Inténtalo de nuevo o elige otro modelo."},
      {"server exited", Trouble::ServerExited,
       "El motor de inferencia se cerró de forma inesperada. Vuelve a cargar el modelo para continuar."},
      {"server unreachable", chat_answer_trouble(503, R"({"error":{"message":"Loading model"}})"),
       "No se pudo conectar con el motor de inferencia. Vuelve a cargar el modelo e inténtalo de nuevo."},
      {"any other error of the server", chat_answer_trouble(500, "boom"),
       "El motor no pudo generar la respuesta. Envía el mensaje de nuevo; si se repite, vuelve a cargar el "
       "modelo."},
      {"connection dropped during a reply", Trouble::ReplyDropped,
       "Se cortó la conexión con el motor mientras respondía; se guardó lo recibido. Envía el mensaje de "
       "nuevo "
       "para seguir."},
      {"connection dropped during a download", Trouble::DownloadDropped,
       "Se cortó la conexión durante la descarga. Lo descargado sigue guardado: comprueba tu conexión y "
       "pulsa "
       "Reanudar."},
      {"download source unreachable", Trouble::DownloadUnreachable,
       "No se pudo conectar con el servidor de descarga. Comprueba tu conexión a internet y pulsa Reanudar."},
      {"disk full", disk_write_trouble("escritura de a.gguf.part: " + system_error_text(ENOSPC)),
       "No queda espacio en el disco. Libera espacio y pulsa Reanudar."},
      {"quota exceeded", disk_write_trouble(system_error_text(EDQUOT)),
       "No queda espacio en el disco. Libera espacio y pulsa Reanudar."},
      {"file too large for the folder", disk_write_trouble(system_error_text(EFBIG)),
       "La carpeta de modelos no admite un archivo tan grande (pasa en discos con formato FAT32). Elige otra "
       "carpeta en Ajustes."},
      {"a link where the download writes",
       disk_write_trouble("'/m/a.gguf.part' " + std::string(kNotARegularFile) + "."),
       "Un archivo de esta descarga en la carpeta de modelos es un enlace o no es un archivo normal; Tesmira "
       "no "
       "escribe a través de enlaces y no lo ha tocado. Apártalo y pulsa Reanudar."},
      {"another write failure", disk_write_trouble(system_error_text(EACCES)),
       "No se pudo escribir en la carpeta de modelos. Comprueba que existe y que tienes permiso de "
       "escritura, "
       "y pulsa Reanudar."},
      {"source 404", source_status_trouble(404),
       "El archivo ya no está en el servidor de descarga. Elige otro modelo del catálogo."},
      {"source 410", source_status_trouble(410),
       "El archivo ya no está en el servidor de descarga. Elige otro modelo del catálogo."},
      {"source 403", source_status_trouble(403),
       "El servidor de descarga no permite bajar este archivo. Elige otro modelo del catálogo."},
      {"source 401", source_status_trouble(401),
       "El servidor de descarga no permite bajar este archivo. Elige otro modelo del catálogo."},
      {"source 500", source_status_trouble(500),
       "El servidor de descarga tiene problemas ahora mismo. Espera unos minutos y pulsa Reanudar."},
      {"source 503", source_status_trouble(503),
       "El servidor de descarga tiene problemas ahora mismo. Espera unos minutos y pulsa Reanudar."},
      {"source 418", source_status_trouble(418),
       "El servidor de descarga rechazó la petición. Pulsa Reanudar más tarde o elige otro modelo."},
      {"checksum mismatch", Trouble::ChecksumMismatch,
       "El archivo descargado llegó dañado (su suma de comprobación no coincide) y se descartó. Descárgalo "
       "de "
       "nuevo."},
      {"server not ready in time", Trouble::NotReadyInTime,
       "El motor no terminó de cargar el modelo a tiempo. Inténtalo de nuevo; si se repite, reduce el "
       "contexto en Ajustes o elige un modelo más pequeño."},
      {"server program missing or not runnable", Trouble::ServerNotStarted,
       "No se pudo iniciar el motor de inferencia (llama-server): falta junto a Tesmira o no se puede "
       "ejecutar. Vuelve a instalar Tesmira."},
      {"downloaded file unreadable for its check", Trouble::CheckUnreadable,
       "No se pudo leer el archivo descargado para comprobarlo. Lo descargado sigue guardado: comprueba la "
       "carpeta de modelos y pulsa Reanudar."},
      {"not a GGUF", Trouble::NotGguf,
       "El archivo descargado no es un modelo GGUF y se descartó. Elige otro modelo del catálogo."},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists every
  // sentence that changed.
  for (const auto& c : cases) {
    // Without the name a mismatch would show two sentences but not the input behind them, which
    // matters where rows expect the same text.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentence(c.trouble), c.sentence);
  }
}

// names_resume has to follow the wording of sentence(): a sentence that says "pulsa Reanudar"
// needs the true answer, one that sends the person elsewhere needs false. Changing a sentence in
// the table above so that it gains or loses that phrase means changing names_resume with it.
TEST(Trouble, OnlyTheSentencesThatNameResumeOfferIt) {
  EXPECT_TRUE(names_resume(Trouble::DownloadDropped));
  EXPECT_TRUE(names_resume(Trouble::DiskFull));
  EXPECT_TRUE(names_resume(Trouble::SourceFailing));
  EXPECT_TRUE(names_resume(Trouble::CheckUnreadable));
  EXPECT_FALSE(names_resume(Trouble::SourceNotFound));
  // Here the sentence says the file was discarded and asks for a new download, so there is nothing
  // kept to resume. CheckUnreadable differs: the download is still stored and can go on.
  EXPECT_FALSE(names_resume(Trouble::ChecksumMismatch));
}

// Spanish groups thousands with a dot, where English uses a comma. The first count is the
// message's size and the second the context it has to fit in.
TEST(Trouble, MessageTooLongGivesBothCountsTheSpanishWay) {
  // Both counts pass a thousand, so both get a dot: 12345 becomes 12.345 and 4096 becomes 4.096.
  EXPECT_EQ(
      message_too_long_sentence(12345, 4096),
      "Este mensaje es demasiado largo para el contexto del modelo (12.345 tokens de 4.096). Acórtalo o "
      "aumenta el contexto en Ajustes.");
  // Counts below a thousand stay bare: 600 and 512 must not gain a dot or leading zeros.
  EXPECT_EQ(
      message_too_long_sentence(600, 512),
      "Este mensaje es demasiado largo para el contexto del modelo (600 tokens de 512). Acórtalo o aumenta "
      "el contexto en Ajustes.");
}

}  // namespace
}  // namespace tesmira
