// A typed address of a server on another machine -> the form stored and used, or a refusal.
#include <gtest/gtest.h>

#include "common/http.h"

namespace tesmira {
namespace {

TEST(ServerAddress, TypedFormsGiveOneStoredForm) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"http://192.168.1.20:8080", "http://192.168.1.20:8080"},
      {"  http://192.168.1.20:8080/  ", "http://192.168.1.20:8080"},
      // The OpenAI base address as other programs print it: the endpoints add /v1.
      {"http://192.168.1.20:8080/v1", "http://192.168.1.20:8080"},
      {"HTTPS://Estudio.Local/v1/", "https://estudio.local"},
      {"https://estudio.local/llama/v1", "https://estudio.local/llama"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = server_address(c.typed);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.stored);
  }
}

TEST(ServerAddress, RefusalsSayWhyAndKeepTheOldOne) {
  struct Case {
    const char* typed;
    const char* says;
  } cases[] = {
      {"ftp://192.168.1.20", "debe empezar por http:// o https://"},
      {"192.168.1.20:8080", "debe empezar por http:// o https://"},
      {"file:///etc/passwd", "debe empezar por http:// o https://"},
      {"http://yo:secreto@192.168.1.20", "no puede llevar usuario ni contraseña"},
      {"http://", "no es válida"},
      {"http://equipo/?x=1", "no es válida"},
      {"http://equipo/#arriba", "no es válida"},
      {"http://equi po", "no es válida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = server_address(c.typed);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("Se mantiene la dirección anterior."), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace tesmira
