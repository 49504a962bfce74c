// A test whose real part cannot run on this machine (no test model, no llama-server, no
// Xvfb, ...) is skipped with the reason on a developer's machine. Under CI=true, where
// scripts/setup.sh has installed every part, the same gap fails the test: a green run there
// means every test ran.
#pragma once

#include <string>

namespace tesmira::testing {

// CI is set to anything but "", "0" or "false".
bool missing_parts_fail();
// Records the skip, or under CI the failure, for the running test.
void missing_part(const std::string& why, const char* file, int line);

}  // namespace tesmira::testing

// Use where `GTEST_SKIP() << why;` would be; it leaves the test (or its SetUp).
#define TESMIRA_NEEDS(why) return ::tesmira::testing::missing_part((why), __FILE__, __LINE__)
