// The bench store: 10,000 chats and 1,000,000 messages of Spanish text by default, as a
// long-used installation holds them, written with plain INSERTs in one transaction per
// batch. Shared by the benchmarks that measure the store.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"

namespace {

using namespace tesmira;

int kChats = 10'000;
int kMessages = 1'000'000;
constexpr int kBigChatMessages = 1'000;
constexpr const char* kRareWord = "ornitorrinco";    // placed in a handful of messages
constexpr const char* kCommonWord = "para";          // in most messages of most chats
constexpr const char* kAccentedWord = "murciélago";  // placed in a few dozen messages
constexpr const char* kMidWord = "zafiro";           // placed in 1 % of the messages
// Placed in 2.5 % and 5 % of the messages, by a generator of their own so that the rest
// of the store is the one built before they were added.
constexpr const char* kMidWord25 = "topacio";
constexpr const char* kMidWord50 = "esmeralda";

// Spanish vocabulary with accents and ñ; none contains the rare word.
const std::vector<std::string> kWords = {
    "el",          "la",          "de",         "que",          "y",         "en",        "un",
    "una",         "para",        "con",        "por",          "los",       "las",       "del",
    "se",          "es",          "está",       "más",          "también",   "cómo",      "qué",
    "función",     "información", "canción",    "corazón",      "niño",      "año",       "mañana",
    "pequeño",     "español",     "árbol",      "útil",         "fácil",     "difícil",   "rápido",
    "código",      "página",      "número",     "último",       "después",   "aquí",      "allí",
    "podría",      "sería",       "había",      "tenía",        "modelo",    "respuesta", "pregunta",
    "ejemplo",     "datos",       "archivo",    "carpeta",      "sistema",   "memoria",   "proceso",
    "lenguaje",    "programa",    "servidor",   "conversación", "búsqueda",  "opción",    "configuración",
    "instalación", "descripción", "análisis",   "método",       "parámetro", "línea",     "título",
    "según",       "además",      "sólo",       "quizá",        "pingüino",  "cigüeña",   "acción",
    "nación",      "razón",       "ingeniería", "teoría",       "energía",   "compañía",  "señal",
    "diseño",      "sueño",       "montaña",    "España",       "México",    "Bogotá",    "Perú",
    "música",      "película",    "crítica",    "histórico",    "económico", "técnico",   "práctico",
    "lógica",      "rendimiento", "velocidad",  "resultado",    "tabla",     "índice",    "consulta",
    "texto",       "valor"};

struct Rng {
  std::mt19937_64 gen{20240611};
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); }
};

// Sentences of random words with punctuation; assistant replies get paragraphs, lists
// and now and then a code block.
std::string spanish_text(Rng& rng, int target_chars, bool markdown) {
  std::string out;
  bool sentence_start = true;
  while (static_cast<int>(out.size()) < target_chars) {
    std::string w = kWords[static_cast<std::size_t>(rng.uniform(0, static_cast<int>(kWords.size()) - 1))];
    if (sentence_start && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
    sentence_start = false;
    const int r = rng.uniform(0, 99);
    if (r < 8) {
      out += ". ";
      sentence_start = true;
      if (markdown && rng.uniform(0, 9) == 0) out += rng.uniform(0, 3) == 0 ? "\n\n- " : "\n\n";
    } else if (r < 12) {
      out += ", ";
    } else if (r < 13) {
      out += "? ¿";
    } else {
      out += ' ';
    }
    if (markdown && rng.uniform(0, 400) == 0) out += "\n```python\nprint(\"¡Hola, señor!\")\n```\n";
  }
  out += '.';
  return out;
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  char buf[64];
  if (getloadavg(l, 3) != 3) return "?";
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Fills the store. Chats are active a few at a time, so one chat's messages are spread
// over the table as they would be after months of use.
int build_store(sqlite3* db, std::string& big_chat_id) {
  Rng rng;
  std::vector<int> per_chat(kChats);
  per_chat[0] = std::min(kBigChatMessages, kMessages / 2);
  int remaining = kMessages - kBigChatMessages;
  for (int i = 1; i < kChats; ++i) {
    const int left = kChats - i;
    const int mean = remaining / left;
    per_chat[i] = i == kChats - 1 ? remaining : std::max(1, mean + rng.uniform(-mean / 2, mean / 2));
    remaining -= per_chat[i];
  }
  std::vector<std::string> ids(kChats);
  for (auto& id : ids) id = new_uuid_v4();
  big_chat_id = ids[0];

  sqlite3_stmt* chat_stmt = nullptr;
  sqlite3_stmt* msg_stmt = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO chats (id, title, folder_id, is_pinned, model_id, created_at, updated_at) "
            "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6)",
            -1, &chat_stmt, nullptr),
        db, "prepare chats");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &msg_stmt, nullptr),
        db, "prepare messages");

  std::int64_t seconds = 1'672'531'200;  // 2023-01-01
  auto stamp = [&] {
    seconds += rng.uniform(1, 90);
    return format_timestamp(seconds, static_cast<std::uint32_t>(rng.uniform(0, 999'999'999)));
  };

  // A handful of messages, far apart, carry the rare word.
  std::vector<int> rare_at, accented_at;
  for (int i = 0; i < 7; ++i) rare_at.push_back(rng.uniform(0, kMessages - 1));
  for (int i = 0; i < 40; ++i) accented_at.push_back(rng.uniform(0, kMessages - 1));

  std::mt19937_64 mid_rng{7};
  constexpr int kActive = 40;  // chats in use at the same time
  int written = 0;
  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (int block = 0; block < kChats; block += kActive) {
    const int end = std::min(kChats, block + kActive);
    std::vector<int> left(per_chat.begin() + block, per_chat.begin() + end);
    std::vector<std::string> created(static_cast<std::size_t>(end - block));
    std::vector<std::string> updated(created.size());
    int pending = 0;
    for (int n : left) pending += n;
    int turn = 0;
    while (pending > 0) {
      const auto k = static_cast<std::size_t>(rng.uniform(0, end - block - 1));
      if (left[k] == 0) continue;
      const std::string& chat_id = ids[static_cast<std::size_t>(block) + k];
      const bool user = (turn++ % 2) == 0;
      const std::string at = stamp();
      if (created[k].empty()) created[k] = at;
      updated[k] = at;
      std::string content = user ? spanish_text(rng, rng.uniform(15, 260), false)
                                 : spanish_text(rng, rng.uniform(150, 1800), true);
      if (std::find(rare_at.begin(), rare_at.end(), written) != rare_at.end())
        content.insert(std::min(content.find(' ', content.size() / 2), content.size()),
                       std::string(" ") + kRareWord);
      if (std::find(accented_at.begin(), accented_at.end(), written) != accented_at.end())
        content.insert(std::min(content.find(' ', content.size() / 3), content.size()),
                       std::string(" ") + kAccentedWord);
      // Where the index and the scan cost about the same: many candidates, many chats.
      if (rng.uniform(0, 99) == 0) content += std::string(" ") + kMidWord;
      if (mid_rng() % 40 == 0) content += std::string(" ") + kMidWord25;
      if (mid_rng() % 20 == 0) content += std::string(" ") + kMidWord50;
      bytes += content.size();
      const std::string id = new_uuid_v4();
      sqlite3_bind_text(msg_stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg_stmt, 2, chat_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(msg_stmt, 3, user ? "user" : "assistant", -1, SQLITE_STATIC);
      sqlite3_bind_text(msg_stmt, 4, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
      if (user)
        sqlite3_bind_null(msg_stmt, 5);
      else
        sqlite3_bind_double(msg_stmt, 5, std::round(rng.real(5, 90) * 10) / 10);
      sqlite3_bind_text(msg_stmt, 6, at.c_str(), -1, SQLITE_TRANSIENT);
      // Chats first: the message's foreign key needs its chat.
      if (left[k] == per_chat[static_cast<std::size_t>(block) + k]) {
        const std::string title = spanish_text(rng, rng.uniform(10, 40), false);
        sqlite3_bind_text(chat_stmt, 1, chat_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(chat_stmt, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(chat_stmt, 3, rng.uniform(0, 99) == 0 ? 1 : 0);
        sqlite3_bind_text(chat_stmt, 4, "qwen2.5-7b-instruct", -1, SQLITE_STATIC);
        sqlite3_bind_text(chat_stmt, 5, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(chat_stmt, 6, at.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(chat_stmt), db, "insert chat");
        sqlite3_reset(chat_stmt);
      }
      check(sqlite3_step(msg_stmt), db, "insert message");
      sqlite3_reset(msg_stmt);
      --left[k];
      --pending;
      if (++written % 50'000 == 0) {
        check(sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr), db, "commit");
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  %7d messages written (%.0f MB of text, %.1f s)\n", written, bytes / 1e6, s);
        std::fflush(stdout);
      }
    }
    // Each chat's updated_at is its last message's time, as add_message leaves it.
    sqlite3_stmt* touch = nullptr;
    sqlite3_prepare_v2(db, "UPDATE chats SET updated_at = ?1 WHERE id = ?2", -1, &touch, nullptr);
    for (std::size_t k = 0; k < updated.size(); ++k) {
      sqlite3_bind_text(touch, 1, updated[k].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(touch, 2, ids[static_cast<std::size_t>(block) + k].c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(touch), db, "touch");
      sqlite3_reset(touch);
    }
    sqlite3_finalize(touch);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_finalize(chat_stmt);
  sqlite3_finalize(msg_stmt);
  return written;
}

}  // namespace
