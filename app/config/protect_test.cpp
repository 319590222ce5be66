// Protected values with the real per-account key file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/config/protect.h"
#include "app/config/test_support.h"

namespace tessary::app::config {
namespace {

class Protect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir();
    os::set_secret_store(os::make_file_secret_store(dir_ / "me"));
  }
  void TearDown() override {
    os::set_secret_store(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

constexpr SecretRole kRoles[] = {SecretRole::HostIdentity, SecretRole::PairingCode, SecretRole::ConsoleIdentity,
                                 SecretRole::DeviceCode, SecretRole::ControlCodeSecret};

TEST_F(Protect, LabelsAreFixedDistinctAndOfTheirLengths) {
  const std::size_t lengths[] = {24, 23, 27, 28, 30};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(secret_label(kRoles[i]).size(), lengths[i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(secret_label(kRoles[i]), secret_label(kRoles[j]));
  }
}

TEST_F(Protect, RoundTripAndWhatFailsToOpen) {
  const std::string secret = "123456";
  auto text = protect_secret(secret, SecretRole::PairingCode);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(secret), std::string::npos);
  EXPECT_NE(*protect_secret(secret, SecretRole::PairingCode), *text);  // a fresh nonce each time
  for (std::string variant : {*text, "  " + *text + "\n", "\t" + *text + " \r\n"}) {
    auto back = unprotect_secret(variant, SecretRole::PairingCode);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(std::string(back->begin(), back->end()), secret);
  }
  const std::string copied = "unprotect (was config.toml copied from another computer?)";
  // Another role.
  auto other_role = unprotect_secret(*text, SecretRole::DeviceCode);
  ASSERT_FALSE(other_role);
  EXPECT_EQ(other_role.error().to_string().rfind(copied, 0), 0u) << other_role.error().to_string();
  // Another account (another key), and a computer without any key yet.
  for (auto dir : {dir_ / "other", dir_ / "empty"}) {
    auto other = os::make_file_secret_store(dir);
    if (dir.filename() == "other") { ASSERT_TRUE(other->protect(std::vector<std::uint8_t>{1}, "x")); }
    auto blob = base64_decode(*text);
    auto r = other->unprotect(*blob, secret_label(SecretRole::PairingCode));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind(copied, 0), 0u) << r.error().to_string();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "empty" / "secret.key"));  // opening never makes a key
  // Not base64, and tampered bytes.
  EXPECT_EQ(unprotect_secret("not base64!", SecretRole::PairingCode).error().to_string(), "invalid base64");
  auto blob = *base64_decode(*text);
  blob.back() ^= 1;
  EXPECT_FALSE(unprotect_secret(base64_encode(blob), SecretRole::PairingCode));
  EXPECT_FALSE(unprotect_secret("", SecretRole::PairingCode));
}

TEST_F(Protect, KeyFileIsPrivateAndStable) {
  ASSERT_TRUE(protect_secret("x", SecretRole::HostIdentity));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "me" / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "me").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // A new process (a new store on the same directory) opens what the first one sealed.
  auto text = protect_secret("y", SecretRole::HostIdentity);
  os::set_secret_store(os::make_file_secret_store(dir_ / "me"));
  auto back = unprotect_secret(*text, SecretRole::HostIdentity);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), 'y');
}

// A key directory that can't be searched (here a link that loops, which stops root as well) is
// an error of protect and unprotect, like the store's other failures, never the process's end.
TEST_F(Protect, KeyDirectoryThatCantBeSearchedIsAnError) {
  std::filesystem::create_symlink(dir_ / "loop", dir_ / "loop");
  os::set_secret_store(os::make_file_secret_store(dir_ / "loop" / "me"));
  auto sealed = protect_secret("x", SecretRole::HostIdentity);
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().to_string().find("Too many levels of symbolic links"), std::string::npos)
      << sealed.error().to_string();
}

TEST_F(Protect, Base64IsStrict) {
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
            "AAECAwQFBgcICQoLDA0ODw==");
  for (const char* bad : {"AAECAwQFBgcICQoLDA0ODw", "AAEC AwQF", "AAEC\n", "AA-_", "A==="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  EXPECT_EQ(base64_decode("")->size(), 0u);
}

}  // namespace
}  // namespace tessary::app::config
