// The machines of a split: which entries the settings take, and what asking each kind of
// peer gives, against the real rpc-server and the faulty peers of tests/support.
#include <gtest/gtest.h>

#include <chrono>

#include "rpc/rpc.h"
#include "support/needs.h"
#include "support/rpc_machines.h"

namespace tesmira::rpc {
namespace {

// The loop looks for complaint with find, so it holds a fragment of the message and the rest of
// the wording may change freely.
struct EntryCase {
  const char* entry;
  const char* complaint;  // nullptr: accepted
};

TEST(RpcEntries, AcceptHostAndPortAndSayWhatIsWrongOtherwise) {
  const EntryCase cases[] = {
      {"192.168.1.20:50052", nullptr},
      {"torre-salon.local:1", nullptr},
      {"localhost:65535", nullptr},
      {"192.168.1.20", "falta el puerto"},
      {"192.168.1.20:", "falta el puerto"},
      {"equipo:0", "entre 1 y 65535"},
      {"equipo:65536", "entre 1 y 65535"},
      {"equipo:99999999999", "entre 1 y 65535"},
      {"equipo:50a", "debe ser un número"},
      {"equipo :50052", "tiene espacios"},
      {"equipo:50052 ", "tiene espacios"},
      {"http://equipo:50052", "es una URL"},
      {"equipo:50052/v1", "es una URL"},
      {"[::1]:50052", "IPv4"},
      {"fe80::1:50052", "IPv4"},
      {":50052", "falta el nombre"},
      {"equipo_1:50052", "solo admite letras"},
      {"", "Escribe la dirección"},
  };
  for (const auto& c : cases) {
    const auto checked = check_entry(c.entry);
    // An accepted entry has no error text to search, so its turn ends here. The error streamed
    // after the check is evaluated only if the check fails.
    if (!c.complaint) {
      EXPECT_TRUE(checked.ok()) << c.entry << ": " << checked.error();
      continue;
    }
    // An assertion and not an expectation, because the next line reads the error of a refused
    // entry.
    ASSERT_FALSE(checked.ok()) << c.entry;
    EXPECT_NE(checked.error().find(c.complaint), std::string::npos) << c.entry << ": " << checked.error();
  }
}

TEST(RpcEntries, AListRefusesTheSameMachineTwice) {
  // One host on two ports counts as two machines: a:1 and a:2 may stand in the same list.
  EXPECT_TRUE(check_entries({"a:1", "b:1", "a:2"}).ok());
  // Host names are compared without regard to case, and the repeated pair need not be adjacent.
  const auto twice = check_entries({"Torre:50052", "b:1", "torre:50052"});
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("torre:50052 ya está en la lista"), std::string::npos) << twice.error();
}

TEST(RpcEntries, DeviceNamesFollowTheEntriesDevices) {
  // Numbering runs on from one machine to the next: two devices take RPC0 and RPC1, so the single
  // device of the second machine is RPC2.
  Probe two, one;
  two.kind = one.kind = Probe::Kind::Answered;
  two.devices.resize(2);
  one.devices.resize(1);
  EXPECT_EQ(device_names({two, one}), (std::vector<std::string>{"RPC0", "RPC1", "RPC2"}));
}

TEST(RpcProbe, TheRealRpcServerSaysItsVersionAndMemory) {
  if (auto why = testing::rpc_server_missing()) TESMIRA_NEEDS(*why);
  testing::RpcServerProcess server;
  ASSERT_TRUE(server.ready());
  const Probe p = probe(server.entry());
  ASSERT_TRUE(p.answered()) << p.detail;
  EXPECT_EQ(p.major, kProtocolMajor);
  ASSERT_FALSE(p.devices.empty());
  EXPECT_GT(p.free_bytes(), 0u);
  EXPECT_GE(p.total_bytes(), p.free_bytes());
  // It serves one client at a time: the question leaves it free for the next.
  EXPECT_TRUE(probe(server.entry()).answered());
}

TEST(RpcProbe, EveryDeviceIsAsked) {
  testing::RpcPeerDouble peer(testing::RpcPeerDouble::kAnswers);
  const Probe p = probe(peer.entry());
  ASSERT_TRUE(p.answered()) << p.detail;
  // The expected total is twice the expected free figure, so an answer that swapped the two, or
  // reported one for both, would not pass.
  EXPECT_EQ(p.free_bytes(), testing::RpcPeerDouble::kDoubleFreeBytes);
  EXPECT_EQ(p.total_bytes(), 2 * testing::RpcPeerDouble::kDoubleFreeBytes);
}

TEST(RpcProbe, PeersThatDoNotAnswerAsRpcServersAreNamedWithinTheTimeout) {
  testing::RpcPeerDouble silent;
  testing::RpcPeerDouble old_version(2);
  testing::RpcPeerDouble newer_minor(kProtocolMajor);
  const std::string closed = testing::closed_entry();
  struct Case {
    std::string entry;
    Probe::Kind kind;
    // Whether the sentence must mention another version. It is compared as a boolean, so a peer
    // that merely stays silent must not be described that way either.
    bool other_version;
  };
  const Case cases[] = {
      {closed, Probe::Kind::NoAnswer, false},
      {silent.entry(), Probe::Kind::NoAnswer, false},
      {old_version.entry(), Probe::Kind::OtherVersion, true},
  };
  constexpr std::chrono::milliseconds kTimeout{1500};
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Probe p = probe(c.entry, kTimeout);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(p.kind, c.kind) << c.entry << ": " << p.detail;
    EXPECT_TRUE(p.devices.empty());
    // The limit is 1.5 s of timeout plus 1 s of slack, so 2.5 s for each peer.
    EXPECT_LT(took, kTimeout + std::chrono::seconds(1)) << c.entry;
    const std::string sentence = failure_sentence(p);
    EXPECT_NE(sentence.find(c.entry), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("otra versión") != std::string::npos, c.other_version) << sentence;
  }
  // Our version answered, then silence: the device count never comes.
  const Probe stalled = probe(newer_minor.entry(), kTimeout);
  // A matching major version is not enough to count as answered while the devices are unknown.
  EXPECT_EQ(stalled.kind, Probe::Kind::NoAnswer) << stalled.detail;
}

TEST(RpcProbe, AllAtOnceTakesAboutTheLongestOne) {
  testing::RpcPeerDouble a, b, c;
  constexpr std::chrono::milliseconds kTimeout{1000};
  const auto started = std::chrono::steady_clock::now();
  const auto answers = probe_all({a.entry(), b.entry(), c.entry()}, kTimeout);
  // Asked one after another, three silent peers would take about 3 s; the limit of 2 s lets
  // through only questions that overlap.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kTimeout);
  // The size has to be right before an element is indexed. Answers keep the order of the entries,
  // which the middle one shows.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1].entry, b.entry());
  for (const auto& p : answers) EXPECT_EQ(p.kind, Probe::Kind::NoAnswer);
}

}  // namespace
}  // namespace tesmira::rpc
