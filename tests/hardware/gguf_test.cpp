/*
 * Checks that the block count of a model is read from the GGUF header alone, and only when the
 * header is complete and consistent. A small builder writes headers byte by byte, so a case can
 * declare sizes and entry counts that its bytes do not back up. The headers are written to a
 * temporary file and read through gguf_block_count, which gives a count or nothing. The last test
 * turns to the real test model and to paths that are not regular files.
 */
#include "hardware/gguf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/app_process.h"

namespace tesmira::hardware {
namespace {

using testing::TempDir;

// A GGUF header written by hand, little-endian as the format is.
class Gguf {
 public:
  // Writes the magic, the version, a tensor count of zero and the number of metadata entries. That
  // number is only declared: nothing compares it with the entries appended later, so each caller
  // has to count its own or mismatch them on purpose.
  explicit Gguf(std::uint64_t entries, std::uint32_t version = 3) {
    bytes_ = "GGUF";
    u32(version).u64(0).u64(entries);
  }
  Gguf& u32(std::uint32_t v) { return raw(&v, 4); }
  Gguf& u64(std::uint64_t v) { return raw(&v, 8); }
  // A string is its 64-bit length followed by the bytes, with no terminator.
  Gguf& str(const std::string& s) { return u64(s.size()).raw(s.data(), s.size()); }
  // An entry is the key, a 32-bit type code and then the value; 8 is the code for a string.
  Gguf& string_entry(const std::string& key, const std::string& value) { return str(key).u32(8).str(value); }
  Gguf& u32_entry(const std::string& key, std::uint32_t value) { return str(key).u32(4).u32(value); }
  const std::string& bytes() const { return bytes_; }

 private:
  // Copies the bytes as they lie in memory, so the output is little-endian when the host is.
  // Returning the object lets calls be chained.
  Gguf& raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

TEST(GgufBlockCount, FromTheHeaderOfWrittenFiles) {
  // The chain returns a reference to a temporary, but plain auto makes a copy, so the builder
  // outlives this statement.
  const auto arch_then_count =
      Gguf(2).string_entry("general.architecture", "qwen2").u32_entry("qwen2.block_count", 28);
  // The vocabulary first, as the test model has it: an array of strings, then one of floats.
  const auto vocabulary_first = Gguf(4)
                                    .str("tokenizer.ggml.tokens")
                                    .u32(9)
                                    .u32(8)
                                    .u64(3)
                                    .str("a")
                                    .str("bc")
                                    .str("")
                                    .str("tokenizer.ggml.scores")
                                    .u32(9)
                                    .u32(6)
                                    .u64(3)
                                    .u32(0)
                                    .u32(0)
                                    .u32(0)
                                    .string_entry("general.architecture", "llama")
                                    .u32_entry("llama.block_count", 80);
  // The architecture comes last here, so the reader has to remember the counts it passes and pick
  // the one whose prefix matches: gemma3 gives 26, not clip's 12.
  const auto count_then_arch = Gguf(3)
                                   .u32_entry("gemma3.block_count", 26)
                                   .u32_entry("clip.block_count", 12)
                                   .string_entry("general.architecture", "gemma3");
  const auto as_u64 =
      Gguf(2).string_entry("general.architecture", "phi3").str("phi3.block_count").u32(10).u64(32);
  const auto as_i32 =
      Gguf(2).string_entry("general.architecture", "mpt").str("mpt.block_count").u32(5).u32(48);
  const auto other_arch_only =
      Gguf(2).string_entry("general.architecture", "llama").u32_entry("qwen2.block_count", 28);
  const auto no_arch = Gguf(1).u32_entry("llama.block_count", 32);
  const auto zero = Gguf(2).string_entry("general.architecture", "llama").u32_entry("llama.block_count", 0);
  // 0xFFFFFFF6 read as a signed 32-bit number is -10.
  const auto negative =
      Gguf(2).string_entry("general.architecture", "llama").str("llama.block_count").u32(5).u32(0xFFFFFFF6);
  // 0x42000000 is 32.0 as a float; even a whole number is refused when its type is not an integer.
  const auto as_float =
      Gguf(2).string_entry("general.architecture", "llama").str("llama.block_count").u32(6).u32(0x42000000);
  const auto version1 =
      Gguf(2, 1).string_entry("general.architecture", "llama").u32_entry("llama.block_count", 32);
  // Declares five entries and writes two, so the reader runs into the end of the file while still
  // looking for the llama count.
  const auto more_entries_than_written =
      Gguf(5).string_entry("general.architecture", "llama").u32_entry("other.block_count", 3);
  // Sizes far past the file and the read limit: refused before anything is read or skipped.
  const auto huge_key = Gguf(1).u64(1ull << 62);
  // Each string needs at least its 8-byte length, and 2^61 times 8 is 2^64, which wraps to 0 in 64
  // bits. A size check done by plain multiplication would take this array for an empty one.
  const auto huge_string_array = Gguf(2).str("tokenizer.ggml.tokens").u32(9).u32(8).u64(1ull << 61);
  // The same wrap with 4-byte floats: 2^62 times 4 is 2^64.
  const auto huge_float_array = Gguf(2).str("tokenizer.ggml.scores").u32(9).u32(6).u64(1ull << 62);
  // The array claims kGgufHeaderLimit one-byte elements but none are written, so the file stays
  // small while the valid entries after it lie beyond the declared limit.
  const auto past_the_limit = Gguf(3)
                                  .str("blob")
                                  .u32(9)
                                  .u32(0)
                                  .u64(kGgufHeaderLimit)
                                  .string_entry("general.architecture", "llama")
                                  .u32_entry("llama.block_count", 32);
  // The inner array is well formed, one 32-bit value of 7, so the refusal comes from the nesting
  // and not from damaged bytes.
  const auto nested_array = Gguf(2).str("nested").u32(9).u32(9).u64(1).u32(4).u64(1).u32(7).string_entry(
      "general.architecture", "llama");
  // A value of unknown type has an unknown size, so the reader cannot find where the next entry
  // begins.
  const auto unknown_type = Gguf(2).str("odd").u32(77).u32(0).string_entry("general.architecture", "llama");

  struct Case {
    std::string what;
    std::string bytes;
    std::optional<std::uint32_t> count;
  };
  std::vector<Case> cases = {
      {"architecture, then its count", arch_then_count.bytes(), 28},
      {"after the vocabulary's arrays", vocabulary_first.bytes(), 80},
      {"counts before the architecture, another model's among them", count_then_arch.bytes(), 26},
      {"an unsigned 64-bit count", as_u64.bytes(), 32},
      {"a signed 32-bit count", as_i32.bytes(), 48},
      {"only another architecture's count", other_arch_only.bytes(), std::nullopt},
      {"no architecture", no_arch.bytes(), std::nullopt},
      {"a count of zero", zero.bytes(), std::nullopt},
      {"a negative count", negative.bytes(), std::nullopt},
      {"a floating-point count", as_float.bytes(), std::nullopt},
      {"version 1", version1.bytes(), std::nullopt},
      {"fewer entries than declared", more_entries_than_written.bytes(), std::nullopt},
      {"a key longer than the file", huge_key.bytes(), std::nullopt},
      {"a string array longer than the limit", huge_string_array.bytes(), std::nullopt},
      {"a float array longer than the limit", huge_float_array.bytes(), std::nullopt},
      {"a count past the read limit", past_the_limit.bytes(), std::nullopt},
      {"an array of arrays", nested_array.bytes(), std::nullopt},
      {"an unknown value type", unknown_type.bytes(), std::nullopt},
      {"not GGUF", "GGML" + arch_then_count.bytes().substr(4), std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Cut anywhere, the good file says nothing rather than a wrong count.
  const std::string whole = vocabulary_first.bytes();
  // The cuts fall inside the magic, right after it, inside the tensor count, at the end of the
  // 24-byte header, inside the first key, halfway, and before the last byte. That last byte is a
  // zero of the number 80, so a reader that ignored a short read could still come up with 80.
  for (std::size_t cut : {3ul, 4ul, 10ul, 24ul, 40ul, whole.size() / 2, whole.size() - 1})
    cases.push_back({"cut to " + std::to_string(cut) + " bytes", whole.substr(0, cut), std::nullopt});

  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir / "model.gguf";
    testing::write_text(file, c.bytes);
    EXPECT_EQ(gguf_block_count(file), c.count);
  }
}

TEST(GgufBlockCount, TheTestModelAndWhatIsNotAFile) {
  EXPECT_EQ(gguf_block_count(testing::test_model_path()), 5u);
  TempDir dir;
  EXPECT_EQ(gguf_block_count(dir / "missing.gguf"), std::nullopt);
  // The path exists, but a directory holds no header to read.
  EXPECT_EQ(gguf_block_count(dir.path()), std::nullopt);
  // A FIFO in the file's place is refused without waiting for a writer.
  const auto fifo = dir / "fifo.gguf";
  // Mode 0600 lets this user open the FIFO, so a refusal is due to its type and not to missing
  // permission.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(gguf_block_count(fifo), std::nullopt);
}

}  // namespace
}  // namespace tesmira::hardware
