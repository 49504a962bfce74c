// What went wrong, as a person reads it: every failure of the engine, the inference
// server, the network or the disk that reaches the page is one of these troubles, and
// each has one Spanish sentence saying what happened and what to do. The original text
// (a server's JSON, a log line, a library's English) goes to the log only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tesmira {

enum class Trouble {
  ContextExceeded,      // the server refused a prompt longer than its context
  ModelUnreadable,      // the model file cannot be opened or read
  NotAModel,            // the file is not a model the server can load
  OutOfMemory,          // the model does not fit in memory
  LoadFailed,           // the server never became ready, for no reason we recognise
  NotReadyInTime,       // the server still had not answered when the wait ended, with no error said
  ServerNotStarted,     // the server program is missing or cannot be run
  ServerExited,         // the server ended while it was in use
  ServerUnreachable,    // no connection to the server
  ServerError,          // the server answered a turn with an error of its own
  ReplyDropped,         // the connection broke while a reply streamed
  DownloadDropped,      // the connection broke during a download
  DownloadUnreachable,  // the download source could not be reached
  SourceNotFound,       // 404 / 410
  SourceForbidden,      // 401 / 403
  SourceFailing,        // 5xx
  SourceRefused,        // any other status
  DiskFull,             // ENOSPC / EDQUOT
  FileTooLarge,         // EFBIG: the file system of the folder (or a limit) refuses the size
  NotARegularFile,      // a download's file is a link or not a plain file (left untouched)
  DiskWrite,            // any other write or rename failure
  ChecksumMismatch,     // the downloaded bytes are not the published ones
  CheckUnreadable,      // the downloaded file could not be read back to check it (it stays)
  NotGguf,              // a downloaded file without a GGUF header
  RemoteUnreachable,    // the server on another machine does not answer
  RemoteKeyRefused,     // it answered 401 / 403: the key is missing or wrong
  RemoteNotOpenAi,      // it answered, but not as an OpenAI-compatible server
  RemoteCertificate,    // its TLS certificate does not verify against the system's store
  RemoteFailing,        // it answered with a 5xx
  RemoteDropped,        // the connection to it broke while a reply streamed
};

// The one sentence for it.
std::string sentence(Trouble trouble);

// Writes `original` to the log under `area` and answers the sentence.
std::string report(Trouble trouble, std::string_view area, std::string_view original);

// One line to the process's log (standard error), with the area in brackets.
void log_line(std::string_view area, std::string_view text);

// Why a llama-server that never became ready failed, from its last output lines.
Trouble load_trouble(const std::deque<std::string>& lines);

// Whether a line of the server's output is a warning ("warning: …", or level W after the
// log's time stamp), and whether it says something went wrong (warnings never do).
bool is_warning_line(std::string_view line);
bool is_error_line(std::string_view line);

// A non-2xx answer of the chat endpoint.
Trouble chat_answer_trouble(long status, std::string_view body);

// A remote server's answer to GET /v1/models that is not a list of models: its status, or
// 0 with a 2xx status whose body has not the list's shape.
Trouble remote_status_trouble(long status);

// A download source's non-2xx status.
Trouble source_status_trouble(long status);

// A failed write, from the system's own error text (system_error_text of the errno).
Trouble disk_write_trouble(std::string_view system_text);

// Whether the sentence asks the person to press "Reanudar" (the card then offers it).
bool names_resume(Trouble trouble);

// The sentence of another machine of the model's split (a "host:puerto" running rpc-server)
// that did not answer, or answered in another protocol version (built from another
// llama.cpp source), naming it.
std::string rpc_machine_sentence(std::string_view entry, bool other_version);

// The sentence of a message too long for the context even alone, with both counts.
std::string message_too_long_sentence(std::size_t tokens, std::uint32_t context);

}  // namespace tesmira
