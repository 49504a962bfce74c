// Texts of the page-stream benchmark: a long reply with prose, lists, a table and ten
// fenced code blocks in several languages, and the stored messages of the chats it opens.

const PROSE = [
  "La memoria de un modelo local depende del tamaño del archivo y de la longitud del contexto; ",
  "cuando el contexto crece, la caché de claves y valores ocupa más espacio que los pesos. ",
  "Conviene medir antes de optimizar, porque la intuición falla con frecuencia en estos sistemas. ",
  "Un **buen punto de partida** es registrar el tiempo de cada fase y comparar con `perf` o `strace`. ",
  "La documentación de [llama.cpp](https://github.com/ggml-org/llama.cpp) explica cada parámetro. ",
];

const CODE = [
  ["python", "def media(valores):\n    \"\"\"Devuelve la media aritmética.\"\"\"\n    total = sum(valores)\n    return total / len(valores) if valores else 0.0\n\nprint(media([1, 2, 3, 4]))\n"],
  ["typescript", "interface Punto { x: number; y: number }\n\nexport function distancia(a: Punto, b: Punto): number {\n  return Math.hypot(a.x - b.x, a.y - b.y);\n}\n"],
  ["rust", "fn main() {\n    let numeros = vec![3, 1, 4, 1, 5];\n    let suma: i32 = numeros.iter().sum();\n    println!(\"suma = {}\", suma);\n}\n"],
  ["cpp", "#include <vector>\n#include <numeric>\n\nint suma(const std::vector<int>& v) {\n  return std::accumulate(v.begin(), v.end(), 0);\n}\n"],
  ["go", "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfor i := 0; i < 3; i++ {\n\t\tfmt.Println(\"vuelta\", i)\n\t}\n}\n"],
  ["bash", "#!/bin/sh\nset -eu\nfor f in *.gguf; do\n  printf '%s %s\\n' \"$(du -h \"$f\" | cut -f1)\" \"$f\"\ndone\n"],
  ["sql", "SELECT c.title, COUNT(m.id) AS mensajes\nFROM chats c LEFT JOIN messages m ON m.chat_id = c.id\nGROUP BY c.id\nORDER BY mensajes DESC;\n"],
  ["json", "{\n  \"modelo\": \"qwen2.5-7b\",\n  \"contexto\": 8192,\n  \"temperatura\": 0.7,\n  \"etiquetas\": [\"local\", \"privado\"]\n}\n"],
  ["java", "public class Hola {\n    public static void main(String[] args) {\n        System.out.println(\"Hola, mundo\");\n    }\n}\n"],
  ["css", ".tarjeta {\n  border-radius: 12px;\n  padding: 1rem;\n  color: #0f172a;\n}\n"],
];

function paragraph(n) {
  let s = "";
  for (let i = 0; i < n; i++) s += PROSE[i % PROSE.length];
  return s.trim();
}

// About `chars` characters of Markdown with every construct the renderer handles.
export function longReply(chars = 40000) {
  const parts = [];
  let section = 0;
  let code = 0;
  let length = 0;
  const push = (text) => {
    parts.push(text);
    length += text.length + 2;
  };
  push("# Guía para ejecutar modelos locales");
  while (length < chars) {
    section++;
    push(`## Sección ${section}`);
    push(paragraph(4 + (section % 3)));
    push(["- primer punto con *énfasis*", "- segundo punto con `código`", "- tercer punto", "  - un punto anidado"].join("\n"));
    push(paragraph(3));
    if (section === 2)
      push(["| Modelo | Tamaño | RAM |", "|---|--:|--:|", "| Qwen 2.5 7B | 4.7 GB | 6.1 GB |", "| Llama 3.1 8B | 4.9 GB | 6.4 GB |", "| Phi 3 mini | 2.3 GB | 3.3 GB |"].join("\n"));
    if (code < CODE.length) {
      const [lang, text] = CODE[code++];
      push("```" + lang + "\n" + text + "```");
    }
    push(["1. Paso uno: descargar el archivo.", "2. Paso dos: comprobar la suma.", "3. Paso tres: cargarlo en memoria."].join("\n"));
    push("> " + paragraph(1));
  }
  return parts.join("\n\n").slice(0, chars);
}

// The reply in pieces the size of the server's tokens: a word with the space that follows.
export function pieces(text) {
  return text.match(/\s*\S{1,6}|\s+/g);
}

// Stored messages: user questions and Markdown answers, some with code.
export function storedMessages(count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    if (i % 2 === 0) out.push({ role: "user", content: `Pregunta ${i / 2 + 1}: ¿cómo mido el uso de memoria?\nCon detalle, por favor.` });
    else {
      const [lang, text] = CODE[i % CODE.length];
      const withCode = i % 4 === 1 ? "\n\n```" + lang + "\n" + text + "```" : "";
      out.push({
        role: "assistant",
        content: `Respuesta ${(i + 1) / 2}: ${paragraph(2)}\n\n- un punto\n- otro punto con \`código\`${withCode}`,
        tokensPerSec: 42.5,
      });
    }
  }
  return out;
}

// The opening words of the newest answer of storedMessages(count).
export function lastAnswer(count) {
  return `Respuesta ${Math.floor(count / 2)}:`;
}
