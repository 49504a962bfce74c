// One chat turn: store the user's message, make sure the model runs, stream the reply
// to the page piece by piece, store it with its speed.
#include <chrono>
#include <cmath>
#include <thread>

#include "common/text.h"
#include "common/trouble.h"
#include "db/db.h"
#include "engine/context_fit.h"
#include "engine/internal.h"
#include "engine/server_api.h"

namespace tesmira::engine {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Json message_or_null(const std::optional<db::Message>& m) { return m ? db::to_json(*m) : Json(nullptr); }

// What goes to the server, and how much of the context it takes.
struct Conversation {
  std::vector<server_api::ChatMessage> messages;
  std::optional<ChatContextUse> context;  // none when the server could not count
  std::size_t prompt_tokens = 0;
  bool only_newest = false;    // every stored message was left out
  std::size_t first_sent = 0;  // index in the history of the oldest message sent
  bool uncounted = false;      // the server could not count: everything is sent
  bool too_long = false;       // the newest message alone does not fit (prompt_tokens says how far)
};

// Where a turn starts: the user's text, where it is stored, and the history sent before it.
struct TurnStart {
  std::string text;
  std::optional<db::Message> user;  // stored already (a retry, a regenerated reply): not stored again
  db::Placement place;              // where a new user message goes
  bool shown_history = true;        // the shown path; else the path down to history_end
  std::optional<std::string> history_end;
};

// A chat's stored messages, oldest first, beside their ids.
struct StoredHistory {
  std::vector<server_api::ChatMessage> messages;
  std::vector<std::string> ids;
};

// The chat's shown path; for a turn from a stored message, the path down to its history's end.
Result<StoredHistory> read_history(db::SharedDatabase& database, const std::string& chat_id,
                                   const TurnStart* start = nullptr) {
  StoredHistory out;
  std::optional<std::string> history_error;
  const bool read = database.with([&](db::Database& d) {
    auto history = start && !start->shown_history ? db::read_path_history(d, start->history_end)
                                                  : db::read_chat_history(d, chat_id);
    if (auto* failure = std::get_if<db::HistoryFailure>(&history)) {
      history_error = failure->step == db::HistoryFailure::Step::Prepare
                          ? "Error al preparar historial SQL: " + failure->sqlite_message
                          : "Error al consultar mensajes SQL: " + failure->sqlite_message;
      return;
    }
    for (auto& h : std::get<std::vector<db::HistoryEntry>>(history)) {
      out.messages.push_back({std::move(h.role), std::move(h.content)});
      out.ids.push_back(std::move(h.id));
    }
  });
  if (!read) return err("Error al leer el historial de la conversación.");
  if (history_error) return err(*history_error);
  return out;
}

std::optional<server_api::ChatMessage> system_message(const std::string& system_prompt) {
  if (const std::string s(trim(system_prompt)); !s.empty()) return server_api::ChatMessage{"system", s};
  return std::nullopt;
}

// Where a turn's server answers: the child on loopback, or a server on another machine.
struct Target {
  std::string base;
  bool remote = false;
};

// The running server's context and a counter of prompts by its own template and
// tokenizer (over the engine's cache); nullopt when the server reported no context.
struct Counting {
  std::uint32_t context = 0;
  TokenCounter count;
};

std::optional<Counting> counting(EngineInternals& in, const Target& target) {
  const auto server = in.inner.with([](EngineInner& s) { return std::pair(s.context_length, s.api_key); });
  if (!server || !server->first) return std::nullopt;
  const std::string& key = server->second;
  HttpClient& http = target.remote ? *in.remote_http : *in.http;
  return Counting{*server->first, in.token_cache.counter(key + ":" + target.base,
                                                         server_token_counter(http, target.base, key))};
}

// The conversation as the server gets it: the system prompt and the newest whole turns of
// `history` (which ends with the newest user message) that leave room for a reply. Its
// ids name the stored messages, the newest one too when it is stored already.
Conversation fit_conversation(const std::optional<Counting>& counted,
                              const std::optional<server_api::ChatMessage>& system,
                              const StoredHistory& history) {
  const auto& messages = history.messages;
  const auto& ids = history.ids;
  if (!counted) return Conversation{sent_messages(system, messages, 0), std::nullopt, 0};
  const std::uint32_t context = counted->context;
  const HistoryFit fit = fit_history(system, messages, context, counted->count);
  Conversation c;
  c.first_sent = fit.first_sent;
  c.prompt_tokens = fit.prompt_tokens;
  switch (fit.kind) {
    case HistoryFit::Kind::Uncounted:
      c.messages = sent_messages(system, messages, 0);
      c.uncounted = true;
      return c;
    case HistoryFit::Kind::TooLong:
      c.context = ChatContextUse{fit.prompt_tokens, context, std::nullopt};
      c.too_long = true;
      break;
    case HistoryFit::Kind::Fits:
      c.messages = sent_messages(system, messages, fit.first_sent);
      c.context = ChatContextUse{fit.prompt_tokens, context, std::nullopt};
      c.only_newest = fit.first_sent > 0 && fit.first_sent == ids.size();
      break;
  }
  if (fit.first_sent > 0 && fit.first_sent < ids.size())
    c.context->first_sent_message_id = ids[fit.first_sent];
  return c;
}

// The turn's steps, in order, are run()'s lines; each failure before streaming ends the
// turn with its message and gives the reservation back.
class Turn {
 public:
  Turn(EngineManager& engine, db::SharedDatabase& database, std::string chat_id,
       bool refuse_same_chat = false)
      : engine_(engine),
        in_(internals(engine)),
        db_(database),
        chat_id_(std::move(chat_id)),
        refuse_same_chat_(refuse_same_chat) {}

  ~Turn() {
    // A turn that fails before generating gives its reservation back.
    if (reserved_ && !finished_)
      in_.inner.with([](EngineInner& in) {
        in.apply(EngineEvent::TurnEnds);
        in.turn_chat_id.reset();
      });
  }

  Result<SendChatResponse> run(const TurnStart& start, const std::optional<std::string>& model_arg);

 private:
  struct ChatInfo {
    bool found = false;
    db::ChatHead head;
    std::int64_t count = 0;
  };
  struct Generation {
    std::string system_prompt;
    float temperature = 0;
  };

  Status reserve();
  Result<ChatInfo> read_chat();
  Result<std::string> choose_model(const ChatInfo& info, const std::optional<std::string>& model_arg);
  Status name_chat(const ChatInfo& info, const std::string& model, const std::string& text);
  Result<Target> load(const std::string& model);
  Result<Generation> read_generation_settings();
  Result<Conversation> conversation(const Target& target, const std::string& system_prompt,
                                    const TurnStart& start);
  Result<std::string> start_generating();
  Result<SendChatResponse> stream(const Target& target, const std::string& api_key, const Conversation& sent,
                                  float temperature, const db::Message& user);
  bool server_gone();
  void finish();
  void emit_piece(const std::string& delta, std::optional<double> estimate);
  void emit_end(bool stopped, std::optional<double> tps, const std::optional<db::Message>& saved,
                const std::optional<std::string>& error, const std::optional<ChatContextUse>& context = {});
  Result<db::Message> save(const std::string& role, const std::string& content, std::optional<double> tps,
                           const db::Placement& place);

  EngineManager& engine_;
  EngineInternals& in_;
  db::SharedDatabase& db_;
  std::string chat_id_;
  bool reserved_ = false;
  bool finished_ = false;
  // A turn that changes stored messages says so when the chat's own reply runs.
  bool refuse_same_chat_ = false;
  std::shared_ptr<Watch<bool>> stop_;
};

Result<db::Message> Turn::save(const std::string& role, const std::string& content, std::optional<double> tps,
                               const db::Placement& place) {
  return save_message_sqlite(db_, chat_id_, role, content, tps, place);
}

void Turn::finish() {
  if (finished_) return;
  finished_ = true;
  in_.inner.with([](EngineInner& in) {
    in.apply(EngineEvent::TurnEnds);
    in.stop_sender.reset();
    in.turn_chat_id.reset();
    in.last_activity = Clock::now();
  });
  engine_.emit_status();
}

void Turn::emit_piece(const std::string& delta, std::optional<double> estimate) {
  // Written by hand: this runs for every piece, and building a document costs more than
  // the rest of the piece's way to the page.
  std::string text;
  text.reserve(96 + chat_id_.size() + delta.size());
  text += "{\"chatId\":";
  append_json_string(text, chat_id_);
  text += ",\"delta\":";
  append_json_string(text, delta);
  text += ",\"isDone\":false,\"wasStopped\":false,\"tokensPerSec\":";
  if (estimate)
    append_json_number(text, *estimate);
  else
    text += "null";
  text += ",\"savedMessage\":null,\"error\":null}";
  in_.events().emit_text("chat-stream", std::move(text));
}

void Turn::emit_end(bool stopped, std::optional<double> tps, const std::optional<db::Message>& saved,
                    const std::optional<std::string>& error, const std::optional<ChatContextUse>& context) {
  in_.events().emit("chat-stream",
                    to_json(ChatStreamEvent{chat_id_, "", true, stopped, tps, saved, error, context}));
}

Result<SendChatResponse> Turn::run(const TurnStart& start, const std::optional<std::string>& model_arg) {
  const std::string& text = start.text;
  if (!start.user && text.empty()) return err("El mensaje no puede estar vacío.");
  if (auto r = reserve(); !r) return r.take_error();
  auto info = read_chat();
  if (!info) return info.take_error();
  auto model = choose_model(*info, model_arg);
  if (!model) return model.take_error();
  auto target = load(*model);
  if (!target) {
    // The message stays for the next try.
    if (!start.user)
      if (auto user = save("user", text, std::nullopt, start.place); !user) return user.take_error();
    if (auto r = name_chat(*info, *model, text); !r) return r.take_error();
    return target.take_error();
  }
  auto generation = read_generation_settings();
  if (!generation) return generation.take_error();
  // Counted before the message is stored: one too long for the context is not stored,
  // and the page gives it back to the composer.
  auto sent = conversation(*target, generation->system_prompt, start);
  if (!sent) return sent.take_error();
  auto user = start.user ? Result<db::Message>(*start.user) : save("user", text, std::nullopt, start.place);
  if (!user) return user.take_error();
  // Only the new message is sent: it is the first one.
  if (sent->context && sent->only_newest) sent->context->first_sent_message_id = user->id;
  if (auto r = name_chat(*info, *model, text); !r) return r.take_error();
  auto api_key = start_generating();
  if (!api_key) return api_key.take_error();
  return stream(*target, *api_key, *sent, generation->temperature, *user);
}

// Only one turn at a time: the turn is reserved here, not only at generation.
Status Turn::reserve() {
  enum class Refusal { None, SameChat, OtherChat, OtherApp };
  auto refused = in_.inner.with([&](EngineInner& in) {
    if (in.apply(EngineEvent::TurnReserves)) {
      in.turn_chat_id = chat_id_;
      return Refusal::None;
    }
    if (in.turn_for_other_app) return Refusal::OtherApp;
    return in.turn_chat_id == chat_id_ ? Refusal::SameChat : Refusal::OtherChat;
  });
  if (!refused) return err("Error interno del motor.");
  switch (*refused) {
    case Refusal::None: break;
    case Refusal::OtherApp:
      return err(
          "El modelo está respondiendo a otra aplicación. Espera a que termine y vuelve a enviar tu "
          "mensaje.");
    case Refusal::SameChat:
      if (refuse_same_chat_) return err(std::string(kChatBusy));
      [[fallthrough]];
    case Refusal::OtherChat:
      return err("Ya hay una respuesta generándose. Detén la actual antes de enviar otra.");
  }
  reserved_ = true;
  return {};
}

Result<Turn::ChatInfo> Turn::read_chat() {
  auto info = db_.with([&](db::Database& d) {
    ChatInfo ci;
    auto head = db::read_chat_head(d, chat_id_);
    if (!head) return ci;
    ci.found = true;
    ci.head = *head;
    ci.count = db::count_chat_messages(d, chat_id_).value_or(0);
    return ci;
  });
  if (!info) return err("Error al acceder a la base de datos SQLite.");
  if (!info->found) return err("No se encontró la conversación indicada.");
  return *info;
}

// The argument, the chat's, the loaded one, the last chosen one.
Result<std::string> Turn::choose_model(const ChatInfo& info, const std::optional<std::string>& model_arg) {
  if (model_arg && !is_blank(*model_arg)) return *model_arg;
  if (info.head.model_id) return *info.head.model_id;
  if (auto loaded = engine_.current_loaded_model_id()) return *loaded;
  auto active = in_.settings().with([](settings::AppSettings& s) { return s.active_model_id; });
  if (active && *active) return **active;
  return err("No hay ningún modelo seleccionado. Descarga o carga un modelo para empezar a chatear.");
}

// The chat's model, and its title on the first message.
Status Turn::name_chat(const ChatInfo& info, const std::string& model, const std::string& text) {
  const bool named = db_.with([&](db::Database& d) {
    (void)db::set_chat_model(d, chat_id_, model);
    const bool untitled = info.head.title == "Nuevo chat" || is_blank(info.head.title);
    if (info.count == 0 && untitled) {
      const std::string title = generate_auto_title(text);
      if (db::set_chat_title(d, chat_id_, title))
        in_.events().emit("chat-title-updated", to_json(ChatTitleUpdatedEvent{chat_id_, title}));
    }
  });
  if (!named) return err("Error al actualizar metadatos del chat.");
  return {};
}

Result<Target> Turn::load(const std::string& model) {
  auto loaded = engine_.load_model_internal(model);
  if (!loaded) return loaded.take_error();
  if (loaded->port) return Target{server_api::local_base(*loaded->port), false};
  auto remote = in_.inner.with([](EngineInner& in) { return in.remote_base; });
  if (remote && *remote) return Target{**remote, true};
  return err("El motor está activo pero no reportó un puerto local válido.");
}

Result<Turn::Generation> Turn::read_generation_settings() {
  auto params = in_.settings().with([](settings::AppSettings& s) {
    return Generation{s.system_prompt, s.temperature};
  });
  if (!params) return err("Error al leer los parámetros de generación.");
  return *params;
}

Result<Conversation> Turn::conversation(const Target& target, const std::string& system_prompt,
                                        const TurnStart& start) {
  auto stored = read_history(db_, chat_id_, &start);
  if (!stored) return stored.take_error();
  stored->messages.push_back({"user", start.text});
  Conversation sent = fit_conversation(counting(in_, target), system_message(system_prompt), *stored);
  if (sent.too_long) return err(message_too_long_sentence(sent.prompt_tokens, sent.context->length));
  if (sent.uncounted)
    log_line("motor", "el servidor no pudo contar los tokens; se envía la conversación entera");
  return sent;
}

// Whether the server this turn talks to has ended. A server that dies closes our
// connection a moment before its reaper notices, so a failed call looks a little longer.
bool Turn::server_gone() {
  for (int i = 0; i < 20; ++i) {
    if (in_.inner.with([](EngineInner& in) { return !in.child || in.child->exited(); }).value_or(true))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Generating from here on: every path of stream() runs finish() once. Answers the
// server's key.
Result<std::string> Turn::start_generating() {
  stop_ = std::make_shared<Watch<bool>>(false);
  std::optional<std::string> api_key = in_.inner.with([&](EngineInner& in) {
    in.apply(EngineEvent::TurnGenerates);
    in.stop_sender = stop_;
    in.last_activity = Clock::now();
    return in.api_key;
  });
  if (!api_key) return err("Error al iniciar turno de generación.");
  engine_.emit_status();
  return *api_key;
}

Result<SendChatResponse> Turn::stream(const Target& target, const std::string& api_key,
                                      const Conversation& sent, float temperature, const db::Message& user) {
  std::string reply;
  server_api::LineSplitter lines;
  std::optional<Clock::time_point> first_piece;
  std::uint64_t pieces = 0;
  std::optional<double> server_speed;
  std::optional<std::uint64_t> server_tokens;
  bool stopped = false;
  bool done = false;
  long status = 0;
  std::string content_type;
  std::string error_body;

  HttpHandlers h;
  h.interrupted = [&] { return stop_->get(); };
  h.on_start = [&](HttpCall& call) { stop_->set_waker([&call] { call.wake(); }); };
  h.on_finish = [&] { stop_->set_waker({}); };
  h.on_response = [&](const HttpResponseHead& head) {
    status = head.status;
    content_type = head.content_type;
    return true;
  };
  h.on_body = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      error_body.append(chunk);
      return true;
    }
    lines.append(chunk);
    while (auto line = lines.next_line()) {
      const auto parsed = server_api::read_stream_line(*line);
      if (parsed.kind == server_api::StreamLine::Kind::Done) {
        done = true;
        return false;  // whatever follows is not read
      }
      if (parsed.kind != server_api::StreamLine::Kind::Chunk) continue;
      const auto& c = parsed.chunk;
      if (c.predicted_per_second) server_speed = round1(*c.predicted_per_second);
      if (c.completion_tokens) server_tokens = c.completion_tokens;
      if (c.content) {
        if (!first_piece) first_piece = Clock::now();
        ++pieces;
        reply += *c.content;
        std::optional<double> estimate;
        const double t = seconds_since(*first_piece);
        if (pieces >= 2 && t >= 0.08) estimate = round1(static_cast<double>(pieces) / t);
        emit_piece(*c.content, estimate);
      }
    }
    return true;
  };

  HttpRequest request = server_api::chat_request(target.base, api_key, sent.messages, temperature);
  // A network that goes silent (a cable pulled, a machine asleep) closes nothing: a stream
  // that gives no byte for this long has broken.
  if (target.remote) request.stall_timeout = std::chrono::seconds(120);
  const HttpResult r = (target.remote ? in_.remote_http : in_.http)->perform(request, h);
  const bool success_status = status >= 200 && status <= 299;

  if (r.outcome == HttpOutcome::Interrupted && !r.got_response) {
    // Stopped before the server answered: nothing to store.
    finish();
    emit_end(true, std::nullopt, std::nullopt, std::nullopt);
    return SendChatResponse{user, std::nullopt, true, std::nullopt, std::nullopt};
  }
  if (r.outcome == HttpOutcome::Failed && !r.got_response) {
    // The server could not be reached.
    finish();
    const Trouble t = target.remote   ? Trouble::RemoteUnreachable
                      : server_gone() ? Trouble::ServerExited
                                      : Trouble::ServerUnreachable;
    const std::string e = report(t, "motor", r.error);
    emit_end(false, std::nullopt, std::nullopt, e);
    return err(e);
  }
  if (r.got_response && !success_status) {
    // The server answered with an error.
    finish();
    const std::string body = decode_body_text(error_body, content_type);
    const bool refused_key = target.remote && (status == 401 || status == 403);
    const std::string e = report(refused_key ? Trouble::RemoteKeyRefused : chat_answer_trouble(status, body),
                                 "motor", "HTTP " + std::to_string(status) + ": " + body);
    emit_end(false, std::nullopt, std::nullopt, e);
    return err(e);
  }
  if (r.outcome == HttpOutcome::Failed) {
    // The stream broke after it had started.
    finish();
    std::optional<db::Message> partial;
    if (!is_blank(reply)) {
      auto saved = save("assistant", reply, std::nullopt, db::Placement::under(user.id));
      if (saved) partial = *saved;
    }
    const Trouble t = target.remote   ? Trouble::RemoteDropped
                      : server_gone() ? Trouble::ServerExited
                                      : Trouble::ReplyDropped;
    const std::string e = report(t, "motor", r.error);
    emit_end(false, std::nullopt, partial, e);
    return err(e);
  }

  // The stream ended ([DONE], the body's end) or the stop signal came while reading.
  stopped = r.outcome == HttpOutcome::Interrupted;
  (void)done;
  finish();
  std::optional<double> speed = server_speed;
  if (!speed && first_piece) {
    const double n = static_cast<double>(server_tokens ? *server_tokens : pieces);
    const double t = seconds_since(*first_piece);
    if (t >= 0.05 && n != 0) speed = round1(n / t);
  }
  std::optional<db::Message> assistant;
  if (!reply.empty()) {
    auto saved = save("assistant", reply, speed, db::Placement::under(user.id));
    if (!saved) return std::move(saved).take_error();
    assistant = *saved;
  }
  std::optional<ChatContextUse> context = sent.context;
  if (context)
    context->used = std::min<std::size_t>(sent.prompt_tokens + (server_tokens ? *server_tokens : pieces),
                                          context->length);
  emit_end(stopped, speed, assistant, std::nullopt, context);
  return SendChatResponse{user, assistant, stopped, speed, context};
}

}  // namespace

Json to_json(const ChatContextUse& c) {
  Json j = Json::object();
  j["contextUsed"] = c.used;
  j["contextLength"] = c.length;
  j["firstSentMessageId"] = or_null(c.first_sent_message_id);
  return j;
}

Json to_json(const ChatStreamEvent& e) {
  Json j = Json::object();
  j["chatId"] = e.chat_id;
  j["delta"] = e.delta;
  j["isDone"] = e.is_done;
  j["wasStopped"] = e.was_stopped;
  j["tokensPerSec"] = or_null(e.tokens_per_sec);
  j["savedMessage"] = message_or_null(e.saved_message);
  j["error"] = or_null(e.error);
  if (e.is_done) j["context"] = e.context ? to_json(*e.context) : Json(nullptr);
  return j;
}

Json to_json(const SendChatResponse& r) {
  Json j = Json::object();
  j["userMessage"] = db::to_json(r.user_message);
  j["assistantMessage"] = message_or_null(r.assistant_message);
  j["wasStopped"] = r.was_stopped;
  j["tokensPerSec"] = or_null(r.tokens_per_sec);
  j["context"] = r.context ? to_json(*r.context) : Json(nullptr);
  return j;
}

Json to_json(const ChatTitleUpdatedEvent& e) {
  Json j = Json::object();
  j["chatId"] = e.chat_id;
  j["title"] = e.title;
  return j;
}

Result<db::Message> save_message_sqlite(db::SharedDatabase& database, const std::string& chat_id,
                                        const std::string& role, const std::string& content,
                                        std::optional<double> tokens_per_sec, const db::Placement& place) {
  auto outcome = database.with([&](db::Database& d) {
    return db::insert_message_and_touch(d, chat_id, role, content, tokens_per_sec, place);
  });
  if (!outcome) return err("Error de acceso a la base de datos SQLite.");
  if (auto* m = std::get_if<db::Message>(&*outcome)) return *m;
  const auto& f = std::get<db::InsertFailure>(*outcome);
  switch (f.step) {
    case db::InsertFailure::Step::Begin:
      return err("No se pudo iniciar transacción SQLite: " + f.sqlite_message);
    case db::InsertFailure::Step::Insert:
      return err("Error al guardar mensaje en SQLite: " + f.sqlite_message);
    case db::InsertFailure::Step::Touch:
      return err("Error al actualizar marca temporal del chat: " + f.sqlite_message);
    case db::InsertFailure::Step::Commit:
      return err("Error al confirmar transacción SQLite: " + f.sqlite_message);
  }
  return err("Error al guardar mensaje en SQLite: ");
}

Result<std::optional<ChatContextUse>> chat_context(EngineManager& engine, db::SharedDatabase& database,
                                                   const std::string& chat_id) {
  EngineInternals& in = internals(engine);
  const auto head = database.with([&](db::Database& d) { return db::read_chat_head(d, chat_id); });
  if (!head) return err("Error al acceder a la base de datos SQLite.");
  if (!*head) return err("No se encontró la conversación indicada.");
  const std::optional<std::string> chat_model = (*head)->model_id;
  // Only the server the chat's next turn would talk to counts for it.
  const auto target = in.inner
                          .with([&](EngineInner& s) -> std::optional<Target> {
                            const EngineStateKind status = s.status();
                            if (status != EngineStateKind::Ready && status != EngineStateKind::Generating)
                              return std::nullopt;
                            if (chat_model && s.loaded_model_id != chat_model) return std::nullopt;
                            if (s.port) return Target{server_api::local_base(*s.port), false};
                            if (s.remote_base) return Target{*s.remote_base, true};
                            return std::nullopt;
                          })
                          .value_or(std::nullopt);
  const std::optional<ChatContextUse> none;
  if (!target) return none;
  auto stored = read_history(database, chat_id);
  if (!stored) return stored.take_error();
  if (stored->messages.empty()) return none;
  const auto counted = counting(in, *target);
  if (!counted) return none;
  const auto prompt_text = in.settings().with([](settings::AppSettings& s) { return s.system_prompt; });
  const auto system = system_message(prompt_text.value_or(""));

  // The last turn again: its prompt up to the newest user message, then the reply to it.
  std::size_t newest = stored->messages.size() - 1;
  for (std::size_t i = stored->messages.size(); i-- > 0;)
    if (stored->messages[i].role == "user") {
      newest = i;
      break;
    }
  StoredHistory prompt;
  prompt.messages.assign(stored->messages.begin(), stored->messages.begin() + newest + 1);
  prompt.ids.assign(stored->ids.begin(), stored->ids.begin() + newest + 1);
  const Conversation sent = fit_conversation(counted, system, prompt);
  if (!sent.context) return none;
  ChatContextUse use = *sent.context;
  if (!sent.too_long && newest + 1 < stored->messages.size()) {
    const auto with_reply = counted->count(sent_messages(system, stored->messages, sent.first_sent));
    if (!with_reply) return none;
    use.used = *with_reply;
  }
  use.used = std::min<std::size_t>(use.used, use.length);
  return std::optional<ChatContextUse>(use);
}

Result<SendChatResponse> send_chat_message(EngineManager& engine, db::SharedDatabase& database,
                                           const std::string& chat_id, const std::string& content,
                                           const std::optional<std::string>& model_id) {
  Turn turn(engine, database, chat_id);
  return turn.run(TurnStart{std::string(trim(content)), std::nullopt, {}, true, std::nullopt}, model_id);
}

namespace {

// The stored message a turn starts from, refused while the chat's reply is generated.
Result<db::TreeMessage> turn_message(EngineManager& engine, db::SharedDatabase& database,
                                     const std::string& message_id) {
  std::optional<Result<db::TreeMessage>> read;
  if (!database.with([&](db::Database& d) { read = db::read_tree_message(d, message_id); }))
    return err("Error de acceso a la base de datos SQLite.");
  if (!*read) return std::move(*read);
  if (engine.turn_chat_id() == (*read)->message.chat_id) return err(std::string(kChatBusy));
  return std::move(*read);
}

Result<SendChatResponse> run_from(EngineManager& engine, db::SharedDatabase& database,
                                  const std::string& chat_id, TurnStart start,
                                  const std::optional<std::string>& model_id) {
  Turn turn(engine, database, chat_id, /*refuse_same_chat=*/true);
  return turn.run(start, model_id);
}

}  // namespace

Result<SendChatResponse> regenerate_reply(EngineManager& engine, db::SharedDatabase& database,
                                          const std::string& message_id,
                                          const std::optional<std::string>& model_id) {
  auto reply = turn_message(engine, database, message_id);
  if (!reply) return reply.take_error();
  if (reply->message.role != "assistant")
    return err("Solo se puede regenerar una respuesta del modelo; para cambiar un mensaje tuyo, usa Editar.");
  const std::string not_after_user =
      "Esta respuesta no sigue a ningún mensaje tuyo, así que no se puede regenerar.";
  if (!reply->parent_id) return err(not_after_user);
  auto user = turn_message(engine, database, *reply->parent_id);
  if (!user) return user.take_error();
  if (user->message.role != "user") return err(not_after_user);
  const std::string text = user->message.content;
  return run_from(engine, database, reply->message.chat_id,
                  TurnStart{text, user->message, {}, false, user->parent_id}, model_id);
}

Result<SendChatResponse> edit_message(EngineManager& engine, db::SharedDatabase& database,
                                      const std::string& message_id, const std::string& content,
                                      const std::optional<std::string>& model_id) {
  auto user = turn_message(engine, database, message_id);
  if (!user) return user.take_error();
  if (user->message.role != "user")
    return err("Solo se pueden editar tus mensajes; para otra respuesta del modelo, usa Regenerar.");
  const std::string text(trim(content));
  if (text.empty()) return err("El mensaje no puede estar vacío.");
  return run_from(
      engine, database, user->message.chat_id,
      TurnStart{text, std::nullopt, db::Placement::under(user->parent_id), false, user->parent_id}, model_id);
}

Result<SendChatResponse> retry_message(EngineManager& engine, db::SharedDatabase& database,
                                       const std::string& message_id,
                                       const std::optional<std::string>& model_id) {
  auto user = turn_message(engine, database, message_id);
  if (!user) return user.take_error();
  if (user->message.role != "user")
    return err("Solo se puede reintentar un mensaje tuyo; para otra respuesta del modelo, usa Regenerar.");
  if (!user->last_shown)
    return err(
        "Este mensaje ya tiene respuesta: solo se reintenta el último mensaje tuyo que se quedó sin ella.");
  const std::string text = user->message.content;
  return run_from(engine, database, user->message.chat_id,
                  TurnStart{text, user->message, {}, false, user->parent_id}, model_id);
}

}  // namespace tesmira::engine
