// This binary is also the web-view probe that the channel tests start as a child, so
// that GTK, WebKit and their helper processes live and die with that child.
#include <gtest/gtest.h>

#include <cstring>

#include "webview_probe.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], tesmira::testing::kProbeFlag) == 0)
    return tesmira::testing::run_webview_probe();
  if (argc > 1 && std::strcmp(argv[1], tesmira::testing::kAppearanceProbeFlag) == 0)
    return tesmira::testing::run_appearance_probe();
  if (argc > 1 && std::strcmp(argv[1], tesmira::testing::kPageProbeFlag) == 0)
    return tesmira::testing::run_page_probe(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], tesmira::testing::kTurnProbeFlag) == 0)
    return tesmira::testing::run_turn_probe(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
