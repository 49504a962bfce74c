// The derived fields of the records and the small rules of the models folder.
#include <fcntl.h>
#include <unistd.h>

#include "fixture.h"

namespace tesmira::testing {
namespace {

TEST(ProgressEvent, DerivedFields) {
  struct Case {
    std::uint64_t downloaded, total;
    double speed;
    double downloaded_gb, total_gb, percent, speed_mbps;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0.0, 0.0, 0.0, 0.0},                              // unknown total
      {5, 0, 0, 0.0, 0.0, 0.0, 0.0},                              // unknown total, bytes received
      {1'250'000'000, 2'000'000'000, 1.25, 1.3, 2.0, 62.5, 1.3},  // halves away from zero
      {49'999'999, 3'000'000'000, 0.04, 0.0, 3.0, 1.7, 0.0},
      {1, 3, 12.34, 0.0, 0.0, 33.3, 12.3},
      {2, 3, 12.36, 0.0, 0.0, 66.7, 12.4},
      {19'999, 20'000, 0, 0.0, 0.0, 100.0, 0.0},  // 99.995 rounds to 100
      {9'994, 10'000, 0, 0.0, 0.0, 99.9, 0.0},
      {3'000'000'000, 2'000'000'000, 0, 3.0, 2.0, 100.0, 0.0},  // more than expected: capped
      {42'520'000'000, 42'520'000'000, 0, 42.5, 42.5, 100.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.downloaded) + "/" + std::to_string(c.total));
    const auto e = downloads::build_progress_event("id", "f.gguf", "downloading", c.downloaded, c.total,
                                                   c.speed, std::nullopt, std::nullopt);
    EXPECT_EQ(e.downloaded_gb, c.downloaded_gb);
    EXPECT_EQ(e.total_gb, c.total_gb);
    EXPECT_EQ(e.progress_percent, c.percent);
    EXPECT_EQ(e.speed_mbps, c.speed_mbps);
  }
}

TEST(ProgressEvent, JsonKeysInOrderWithNulls) {
  EXPECT_EQ(
      to_compact(downloads::to_json(downloads::build_progress_event(
          "m", "m.gguf", "downloading", 500'000'000, 1'000'000'000, 3.21, std::nullopt, std::nullopt))),
      R"({"modelId":"m","filename":"m.gguf","status":"downloading","downloadedBytes":500000000,)"
      R"("totalBytes":1000000000,"downloadedGb":0.5,"totalGb":1.0,"progressPercent":50.0,"speedMbps":3.2,)"
      R"("etaSeconds":null,"errorMessage":null})");
  EXPECT_EQ(to_compact(downloads::to_json(
                downloads::build_progress_event("m", "m.gguf", "error", 0, 10, 0, 7, std::string("falló")))),
            R"({"modelId":"m","filename":"m.gguf","status":"error","downloadedBytes":0,"totalBytes":10,)"
            R"("downloadedGb":0.0,"totalGb":0.0,"progressPercent":0.0,"speedMbps":0.0,"etaSeconds":7,)"
            R"("errorMessage":"falló"})");
}

TEST(LocalFiles, DisplayNameAndQuantization) {
  struct Case {
    std::string file, name, quantization;
  };
  const std::vector<Case> cases = {
      {"my_model-7b.gguf", "my model 7b", "GGUF"},
      {"Modelo-IQ4_XS.gguf", "Modelo IQ4 XS", "IQ4_XS"},
      {"mistral-q5_k_m.gguf", "mistral q5 k m", "Q5_K_M"},
      {"BIG.GGUF", "BIG", "GGUF"},
      {"x.gguf.gguf.GGUF", "x.gguf.gguf", "GGUF"},  // ".gguf" first, then ".GGUF"
      {"x.GGUF.gguf.gguf", "x", "GGUF"},
      {"x.Gguf", "x.Gguf", "GGUF"},                       // only the exact cases are removed
      {"a-Q8_0-Q4_K_M.gguf", "a Q8 0 Q4 K M", "Q4_K_M"},  // the label order decides
      {"a-Q4_K_S.gguf", "a Q4 K S", "Q4_K_S"},
      {"a-q5_k_s.gguf", "a q5 k s", "Q5_K_S"},
      {"a.q6_k.gguf", "a.q6 k", "Q6_K"},
      {"a-f16.gguf", "a f16", "F16"},
      {"a-Q8_0.gguf", "a Q8 0", "Q8_0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(downloads::display_name_for_file(c.file), c.name);
    EXPECT_EQ(downloads::detect_quantization(c.file), c.quantization);
  }
}

TEST(LocalFiles, SafeFilenames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"model.gguf", true},
      {"a.b-c_d.gguf", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x.gguf", false},
      {"a/b.gguf", false},
      {"a\\b.gguf", false},
      {"x..gguf", false},
      {"/abs.gguf", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(downloads::is_safe_model_filename(name), safe);
  }
}

TEST(LocalFiles, GgufMagic) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nullopt: no file
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ok", std::string("GGUF\x03\x00", 6), true},
      {"exact", "GGUF", true},
      {"short", "GGU", false},
      {"empty", "", false},
      {"lower", "gguf1234", false},
      {"other",
       "\x7f"
       "ELF",
       false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes) write_text(dir / c.name, *c.bytes);
    EXPECT_EQ(downloads::has_valid_gguf_header(dir / c.name), c.valid);
  }
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(downloads::has_valid_gguf_header(dir / "folder"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(downloads::has_valid_gguf_header(dir / "fifo"));  // and does not hang
}

TEST(DiskSpace, ProbeCreatesTheFolderAndReportsTheVolume) {
  TempDir dir;
  const fs::path folder = dir / "a" / "b" / "models";
  auto info = downloads::check_disk_space_for_path(folder);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(info->path, folder.string());
  EXPECT_GT(info->total_bytes, 0u);
  EXPECT_LE(info->available_bytes, info->total_bytes);
  EXPECT_EQ(info->total_gb, round1(static_cast<double>(info->total_bytes) / 1e9));
  EXPECT_EQ(info->available_gb, round1(static_cast<double>(info->available_bytes) / 1e9));
  const Json j = downloads::to_json(*info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "totalBytes", "availableBytes", "totalGb", "availableGb"}));
}

TEST(DiskSpace, ProbeFailures) {
  TempDir dir;
  write_text(dir / "file", "x");
  struct Case {
    fs::path folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "file" / "models", "No se puede acceder o crear la carpeta de modelos '" +
                                    (dir / "file" / "models").string() + "': Not a directory"},
      {dir / "file", "No se puede acceder o crear la carpeta de modelos '" + (dir / "file").string() +
                         "': Not a directory"},
      {fs::path((dir / "with").string() + std::string("\0nul", 4)),
       "La ruta de la carpeta contiene caracteres no válidos."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto info = downloads::check_disk_space_for_path(c.folder);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), c.message);
  }
  EXPECT_FALSE(fs::exists(dir / "with")) << "nothing may be created at the path cut at the NUL";
}

}  // namespace
}  // namespace tesmira::testing
