// The address given to the folder opener: always file://, with every byte that could make
// it read as something else escaped.
#include <gtest/gtest.h>

#include "common/text.h"

namespace tesmira {
namespace {

TEST(FileUrl, EscapesAllButUnreservedBytesAndSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ana/Modelos", "file:///home/ana/Modelos"},
      {"/home/ana/Mis modelos", "file:///home/ana/Mis%20modelos"},
      {"/tmp/ñandú", "file:///tmp/%C3%B1and%C3%BA"},
      {"/tmp/100%/a?b#c", "file:///tmp/100%25/a%3Fb%23c"},
      {"/tmp/https://example.invalid/x", "file:///tmp/https%3A//example.invalid/x"},
      {"/-x", "file:///-x"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(file_url(path), url) << path;
}

}  // namespace
}  // namespace tesmira
