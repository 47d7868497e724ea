// The files of remote trust: fingerprints, known-servers,
// authorized-clients, and the key and certificate of each side.
#include "rpc/Trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rpc/Tls.h"
#include "tests/support/TempDir.h"

namespace tagwell::testing {
namespace {

const std::string kPrint =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:"
    "EF";

TEST(Fingerprint, AnyCommonSpellingGivesTheCanonicalForm) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {kPrint, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"SHA256:" + kPrint, true},
      {kPrint.substr(3), false},  // one byte short
      {kPrint + ":00", false},
      {"01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:"
       "CD:EG",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto canonical = rpc::NormalizeFingerprint(c.text);
    EXPECT_EQ(canonical.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(*canonical, kPrint) << c.text;
    }
  }
}

TEST(AuthorizedClients, GoodLinesCountBadOnesAreReportedWithTheirLine) {
  TempDir dir;
  const std::string path = dir.File("authorized-clients");
  WriteFile(path,
            "# comment\n"
            "\n" +
                kPrint + " control room readwrite\n" + "SHA256:" + kPrint.substr(3) +
                ":00 viewer read\n" + "not-a-print name read\n" + kPrint + " no-rights\n" + kPrint +
                " everyone admin\n");
  std::vector<std::string> problems;
  auto clients = rpc::ReadAuthorizedClients(path, &problems);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].name, "control room");
  EXPECT_FALSE(clients[0].readOnly);
  EXPECT_EQ(clients[1].name, "viewer");
  EXPECT_TRUE(clients[1].readOnly);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].rfind(path + ":5: ", 0), 0u) << problems[0];
  EXPECT_TRUE(rpc::ReadAuthorizedClients(dir.File("missing"), &problems).empty());
}

TEST(AuthorizedClients, AuthorizingAgainReplacesTheClientsLine) {
  TempDir dir;
  const std::string path = dir.File("server/authorized-clients");
  std::string error;
  ASSERT_TRUE(rpc::AuthorizeClient(path, {kPrint, "panel", false}, &error)) << error;
  ASSERT_TRUE(rpc::AuthorizeClient(path, {kPrint, "panel 2", true}, &error)) << error;
  std::vector<std::string> problems;
  auto clients = rpc::ReadAuthorizedClients(path, &problems);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, "panel 2");
  EXPECT_TRUE(clients[0].readOnly);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(KnownServers, AComputerIsKnownByHostAndPort) {
  TempDir dir;
  const std::string path = dir.File("known-servers");
  std::string error;
  EXPECT_FALSE(rpc::KnownServerFingerprint(path, "plant:4135"));
  ASSERT_TRUE(rpc::AddKnownServer(path, "plant:4135", kPrint, &error)) << error;
  EXPECT_EQ(rpc::KnownServerFingerprint(path, "plant:4135"), kPrint);
  EXPECT_FALSE(rpc::KnownServerFingerprint(path, "plant:4136"));
  EXPECT_FALSE(rpc::KnownServerFingerprint(path, "plant"));

  // A line of the computer that cannot be read: neither known nor unknown.
  WriteFile(path, "# known\nplant:4135 " + std::string(kPrint) +
                      "\nplant:4136 AB:CD\n"
                      "plant:4137\nplant:4138 " +
                      kPrint + " extra\n");
  for (const char* computer : {"plant:4136", "plant:4137", "plant:4138"}) {
    std::string problem;
    EXPECT_FALSE(rpc::KnownServerFingerprint(path, computer, &problem)) << computer;
    EXPECT_NE(problem.find(path + ":"), std::string::npos) << problem;
    EXPECT_NE(problem.find(computer), std::string::npos) << problem;
  }
  std::string problem;
  EXPECT_EQ(rpc::KnownServerFingerprint(path, "plant:4135", &problem), kPrint);
  EXPECT_EQ(rpc::KnownServerFingerprint(path, "plant:4139", &problem), std::nullopt);
  EXPECT_EQ(problem, "") << "a computer without a line is simply unknown";
}

TEST(TlsIdentity, MadeOncePrivateAndRefusedWhenOthersCanReadIt) {
  TempDir dir;
  const std::string path = dir.File("new/folder/client.pem");
  std::string error;
  bool created = false;
  auto made = rpc::TlsIdentity::LoadOrCreate(path, &error, &created);
  ASSERT_TRUE(made) << error;
  EXPECT_TRUE(created);
  EXPECT_TRUE(rpc::NormalizeFingerprint(made->fingerprint()));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto again = rpc::TlsIdentity::LoadOrCreate(path, &error, &created);
  ASSERT_TRUE(again) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(again->fingerprint(), made->fingerprint());

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(rpc::TlsIdentity::LoadOrCreate(path, &error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;

  const std::string broken = dir.File("broken.pem");
  WriteFile(broken, "-----BEGIN PRIVATE KEY-----\nnonsense\n");
  ASSERT_EQ(::chmod(broken.c_str(), 0600), 0);
  EXPECT_FALSE(rpc::TlsIdentity::LoadOrCreate(broken, &error));
  EXPECT_NE(error.find("does not hold"), std::string::npos) << error;
}

}  // namespace
}  // namespace tagwell::testing
