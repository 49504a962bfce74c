#include <gtest/gtest.h>

#include "engine/engine.h"

namespace tesmira::engine {
namespace {

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AutoTitle, Derivation) {
  struct Case {
    std::string name;
    std::string text;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"short line stays", "Hola, ¿qué tal estás?", "Hola, ¿qué tal estás?"},
      {"heading with bold words", "# **Receta** de *pan* casero\nPasos", "Receta de pan casero"},
      {"quote and link marks", "> Mira [esto](http://x) y `código`", "Mira esto (http://x) y código"},
      {"first line blank", "   \n\t\nSegunda línea\nTercera", "Segunda línea"},
      {"bare code fence", "```\nprint(1)\n```", "Nuevo chat"},
      {"fence with language", "```python\nprint(1)", "python"},
      {"crlf line end", "Hola\r\nmundo", "Hola"},
      {"only blank lines", "  \n \r\n\t", "Nuevo chat"},
      {"empty", "", "Nuevo chat"},
      {"inner white space folds", "  muchos   espacios\u00a0y\ttabs  ", "muchos espacios y tabs"},
      {"exactly 46", rep("a", 46), rep("a", 46)},
      {"47 without spaces", rep("a", 47), rep("a", 46) + "…"},
      {"60 without spaces", rep("b", 60), rep("b", 46) + "…"},
      {"space at byte 17 cuts", rep("x", 17) + " " + rep("y", 40), rep("x", 17) + "…"},
      {"space at byte 16 does not", rep("x", 16) + " " + rep("y", 41),
       rep("x", 16) + " " + rep("y", 29) + "…"},
      {"offsets count bytes", rep("á", 9) + " " + rep("b", 40), rep("á", 9) + "…"},
      {"multibyte before byte 17", rep("á", 8) + " " + rep("b", 40), rep("á", 8) + " " + rep("b", 37) + "…"},
      {"sentence cut at last space", "Quiero aprender a programar en C++ moderno con buenas prácticas",
       "Quiero aprender a programar en C++ moderno…"},
      {"trailing space before cut is dropped", rep("x", 20) + " " + rep("y", 24) + "  z" + rep("w", 10),
       rep("x", 20) + " " + rep("y", 24) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generate_auto_title(c.text), c.title);
  }
}

}  // namespace
}  // namespace tesmira::engine
