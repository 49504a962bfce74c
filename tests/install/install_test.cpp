// Installing into a staging folder and packaging as a .deb: the installed program runs from
// where it is installed (its server in lib/tesmira, its page inside it), the desktop entry and
// metainfo validate, and the package holds what it must and names its dependencies.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support/app_process.h"
#include "support/needs.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;
};

Output run(const std::string& command) {
  Output out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.text.append(buf, n);
  const int rc = ::pclose(p);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

bool have(const char* program) { return run(std::string("command -v ") + program).status == 0; }

// One staged install for the whole suite.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staging_ = new TempDir();
    const Output out = run("DESTDIR=" + quoted(staging_->path()) + " cmake --install " + quoted(build_dir()) +
                           " --prefix /usr");
    ASSERT_EQ(out.status, 0) << out.text;
  }
  static void TearDownTestSuite() {
    delete staging_;
    staging_ = nullptr;
  }
  static fs::path root() { return staging_->path() / "usr"; }

  static TempDir* staging_;
};
TempDir* Installed::staging_ = nullptr;

TEST_F(Installed, LaysOutTheProgramItsServerAndTheDesktopFiles) {
  for (const char* file :
       {"bin/tesmira", "lib/tesmira/llama-server", "lib/tesmira/rpc-server", "lib/tesmira/libggml-rpc.so",
        "share/applications/com.tesmira.app.desktop", "share/metainfo/com.tesmira.app.metainfo.xml",
        "share/icons/hicolor/scalable/apps/com.tesmira.app.svg",
        "share/icons/hicolor/48x48/apps/com.tesmira.app.png",
        "share/icons/hicolor/512x512/apps/com.tesmira.app.png"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(root() / file));
  }
  // The licences of everything shipped: the server's, from llama.cpp's source, and those of
  // the npm packages inside the page.
  const std::string copyright = read_text(root() / "share/doc/tesmira/copyright");
  for (const char* part : {"--- llama.cpp: LICENSE", "Copyright (c) 2023-2026 The ggml authors",
                           "--- llama.cpp: vendor/cpp-httplib/LICENSE", "--- page: react ",
                           "--- page: react-markdown ", "--- page: tailwindcss "}) {
    SCOPED_TRACE(part);
    EXPECT_NE(copyright.find(part), std::string::npos);
  }
  if (!have("desktop-file-validate") || !have("appstreamcli"))
    TESMIRA_NEEDS("desktop-file-utils or appstream missing");
  const Output desktop =
      run("desktop-file-validate " + quoted(root() / "share/applications/com.tesmira.app.desktop"));
  EXPECT_EQ(desktop.status, 0) << desktop.text;
  EXPECT_EQ(desktop.text, "");
  const Output meta =
      run("appstreamcli validate --no-net " + quoted(root() / "share/metainfo/com.tesmira.app.metainfo.xml"));
  EXPECT_EQ(meta.status, 0) << meta.text;
}

TEST_F(Installed, AnswersItsOptionsInSpanish) {
  const auto help = run_binary({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Uso: tesmira"), std::string::npos);
  const Output version = run(quoted(root() / "bin/tesmira") + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text.rfind("Tesmira ", 0), 0u) << version.text;
  const auto unknown = run_binary({"--ventana"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.err,
            "tesmira: opción desconocida «--ventana»\nPrueba «tesmira --help» para ver las opciones.\n");
}

TEST_F(Installed, RunsFromWhereItIsInstalled) {
  if (auto missing = real_llama_server_missing()) TESMIRA_NEEDS(*missing);
  TempDir home;
  fs::create_directories(home / "Modelos");
  fs::copy_file(test_model_path(), home / "Modelos" / "stories260K.gguf");
  AppProcess::Options o;
  o.binary = root() / "bin/tesmira";
  o.data_dir = home / "datos";
  o.env = {{"HOME", home.path().native()}, {"XDG_DATA_HOME", ""}, {"LLAMA_ARG_THREADS", "2"}};
  AppProcess app(o);
  EXPECT_EQ(app.invoke("get_settings").status, 200);
  const Output page = run("curl -s -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.1:" +
                          std::to_string(app.port()) + "/");
  EXPECT_EQ(page.text.rfind("200 text/html", 0), 0u) << page.text;

  ASSERT_EQ(app.invoke("load_model", Json{{"modelId", "local:stories260K.gguf"}}).status, 200);
  EXPECT_EQ(app.invoke("get_engine_status").body["status"], Json("ready"));
  EXPECT_FALSE(processes_matching((root() / "lib/tesmira/llama-server").native()).empty());
  // The helper for other machines finds its libraries and its RPC backend where it lies.
  const Output helper = run(quoted(root() / "lib/tesmira/rpc-server") + " --help");
  EXPECT_EQ(helper.status, 0) << helper.text;
  EXPECT_NE(helper.text.find("--port PORT"), std::string::npos) << helper.text;
}

TEST_F(Installed, PackagesAsADebWithItsDependencies) {
  if (!have("dpkg-shlibdeps") || !have("dpkg-deb")) TESMIRA_NEEDS("dpkg-dev missing");
  TempDir out;
  const Output made =
      run("cpack -G DEB --config " + quoted(build_dir() / "CPackConfig.cmake") + " -B " + quoted(out.path()));
  ASSERT_EQ(made.status, 0) << made.text;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << made.text;
  EXPECT_EQ(deb.filename().native().rfind("tesmira_", 0), 0u);

  const Output fields = run("dpkg-deb --field " + quoted(deb) + " Package Architecture Depends Recommends");
  ASSERT_EQ(fields.status, 0) << fields.text;
  EXPECT_NE(fields.text.find("Package: tesmira\n"), std::string::npos) << fields.text;
  EXPECT_NE(fields.text.find("Architecture: amd64\n"), std::string::npos) << fields.text;
  for (const char* dep :
       {"libsqlite3-0", "libcurl4", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6", "xdg-utils"}) {
    SCOPED_TRACE(dep);
    EXPECT_NE(fields.text.find(dep), std::string::npos) << fields.text;
  }
  // Only the Vulkan module needs the Vulkan loader, and the server runs without the module:
  // the loader is recommended, never a dependency.
  const auto depends_at = fields.text.find("Depends: ");
  ASSERT_NE(depends_at, std::string::npos) << fields.text;
  const std::string depends = fields.text.substr(depends_at, fields.text.find('\n', depends_at) - depends_at);
  EXPECT_EQ(depends.find("vulkan"), std::string::npos) << depends;
  EXPECT_NE(fields.text.find("\nRecommends: libvulkan1"), std::string::npos) << fields.text;
  // Debian's own checker: no error and no warning (its notes about style are left aside).
  if (!have("lintian")) TESMIRA_NEEDS("lintian is not installed");
  const Output lint = run("lintian --tag-display-limit 0 " + quoted(deb));
  std::string problems;
  std::istringstream lines(lint.text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("E: ") || line.starts_with("W: ")) problems += line + "\n";
  EXPECT_EQ(problems, "") << lint.text;

  // Installed-Size is what the files take: each file in KiB rounded up, one per other entry.
  TempDir unpacked;
  ASSERT_EQ(run("dpkg-deb -x " + quoted(deb) + " " + quoted(unpacked.path())).status, 0);
  std::uintmax_t kib = 0;
  for (const auto& e : fs::recursive_directory_iterator(unpacked.path()))
    kib += e.is_regular_file() && !e.is_symlink() ? (e.file_size() + 1023) / 1024 : 1;
  const Output size = run("dpkg-deb --field " + quoted(deb) + " Installed-Size");
  EXPECT_EQ(size.text, std::to_string(kib) + "\n");

  std::vector<std::string> need_vulkan;
  for (const auto& e : fs::recursive_directory_iterator(unpacked.path())) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const Output needed = run("readelf -d " + quoted(e.path()) + " 2>/dev/null");
    if (needed.text.find("[libvulkan.so.1]") != std::string::npos)
      need_vulkan.push_back(fs::relative(e.path(), unpacked.path()).native());
  }
  EXPECT_EQ(need_vulkan, std::vector<std::string>{"usr/lib/tesmira/libggml-vulkan.so"});

  const Output contents = run("dpkg-deb --contents " + quoted(deb));
  ASSERT_EQ(contents.status, 0) << contents.text;
  for (const char* file :
       {"./usr/bin/tesmira", "./usr/lib/tesmira/llama-server", "./usr/lib/tesmira/rpc-server",
        "./usr/share/applications/com.tesmira.app.desktop",
        "./usr/share/metainfo/com.tesmira.app.metainfo.xml",
        "./usr/share/icons/hicolor/256x256/apps/com.tesmira.app.png", "./usr/share/doc/tesmira/copyright",
        "./usr/share/doc/tesmira/changelog.gz", "./usr/share/man/man1/tesmira.1.gz"}) {
    SCOPED_TRACE(file);
    EXPECT_NE(contents.text.find(file), std::string::npos);
  }
  EXPECT_EQ(contents.text.find("node_modules"), std::string::npos);
}

}  // namespace
}  // namespace tesmira::testing
