#include <string>
#include <string_view>

#include "common/text.h"
#include "engine/engine.h"

namespace tesmira::engine {

std::string generate_auto_title(std::string_view text) {
  // The first line that is not blank; every line blank: the whole text.
  std::string_view chosen = text;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) {
      chosen = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::string cleaned(chosen);
  for (char& c : cleaned)
    if (c == '#' || c == '*' || c == '>' || c == '[' || c == ']' || c == '`') c = ' ';

  std::string joined;
  for (std::string_view word : split_whitespace(cleaned)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  if (joined.empty()) return "Nuevo chat";
  if (count_scalars(joined) <= 46) return joined;

  std::string_view head = std::string_view(joined).substr(0, scalar_prefix_bytes(joined, 46));
  const std::size_t space = head.rfind(' ');
  if (space != std::string_view::npos && space >= 17) head = head.substr(0, space);
  std::string title(trim_end(head));
  title += "…";
  return title;
}

}  // namespace tesmira::engine
