#include "db/internal.h"

namespace tesmira::db {
namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

void append_opt(std::string& out, const std::optional<std::string_view>& s, detail::AppendText text) {
  if (s)
    text(out, *s);
  else
    out += "null";
}

}  // namespace

Json to_json(const Chat& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["folderId"] = or_null(c.folder_id);
  j["isPinned"] = c.is_pinned;
  j["modelId"] = or_null(c.model_id);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  return j;
}

Json to_json(const Folder& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["createdAt"] = f.created_at;
  return j;
}

Json to_json(const Message& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["chatId"] = m.chat_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["tokensPerSec"] = or_null(m.tokens_per_sec);
  j["createdAt"] = m.created_at;
  j["version"] = m.version;
  j["versionCount"] = m.version_count;
  return j;
}

Json to_json(const ChatSearchResult& r) {
  Json j = Json::object();
  j["chat"] = to_json(r.chat);
  j["matchedSnippet"] = or_null(r.matched_snippet);
  return j;
}

// The texts below are what to_compact writes for the trees above: same keys, same order.
// Records may hold any bytes, so their strings are checked; rows were checked when read.

namespace detail {

void append_chat(std::string& out, const ChatFields& c, AppendText text) {
  out += "{\"id\":";
  text(out, c.id);
  out += ",\"title\":";
  text(out, c.title);
  out += ",\"folderId\":";
  append_opt(out, c.folder_id, text);
  out += c.is_pinned ? ",\"isPinned\":true,\"modelId\":" : ",\"isPinned\":false,\"modelId\":";
  append_opt(out, c.model_id, text);
  out += ",\"createdAt\":";
  text(out, c.created_at);
  out += ",\"updatedAt\":";
  text(out, c.updated_at);
  out += '}';
}

void append_message(std::string& out, const MessageFields& m, AppendText text) {
  out += "{\"id\":";
  text(out, m.id);
  out += ",\"chatId\":";
  text(out, m.chat_id);
  out += ",\"role\":";
  text(out, m.role);
  out += ",\"content\":";
  text(out, m.content);
  out += ",\"tokensPerSec\":";
  if (m.tokens_per_sec)
    append_json_number(out, *m.tokens_per_sec);
  else
    out += "null";
  out += ",\"createdAt\":";
  text(out, m.created_at);
  out += ",\"version\":";
  out += std::to_string(m.version);
  out += ",\"versionCount\":";
  out += std::to_string(m.version_count);
  out += '}';
}

}  // namespace detail

void append_json(std::string& out, const Chat& c) {
  detail::append_chat(
      out, {c.id, c.title, view(c.folder_id), c.is_pinned, view(c.model_id), c.created_at, c.updated_at},
      append_json_string);
}

void append_json(std::string& out, const Message& m) {
  detail::append_message(
      out, {m.id, m.chat_id, m.role, m.content, m.tokens_per_sec, m.created_at, m.version, m.version_count},
      append_json_string);
}

void append_json(std::string& out, const ChatSearchResult& r) {
  out += "{\"chat\":";
  append_json(out, r.chat);
  out += ",\"matchedSnippet\":";
  append_opt(out, view(r.matched_snippet), append_json_string);
  out += '}';
}

}  // namespace tesmira::db
