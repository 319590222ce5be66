// The file secret store on real files: a `secret.key` that isn't the key's regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/os/secret_store.h"

namespace tessary::app::os {
namespace {

namespace fs = std::filesystem;

// A FIFO in the key's place (anyone who can write the key directory can make one) must not
// hang the store in its open: protect and unprotect fail at once and say why. A link is refused
// as well, even to a good key: the key is only as private as the directory that holds it.
TEST(FileSecretStore, AKeyThatIsntARegularFileFailsAtOnce) {
  char tmpl[] = "/tmp/tessary-secret-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // A good key, made by a store of its own.
  ASSERT_TRUE(make_file_secret_store(dir / "good")->protect(std::vector<std::uint8_t>{1}, "x"));
  fs::create_directory(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / "secret.key").c_str(), 0600), 0);
  fs::create_directory(dir / "link");
  fs::create_symlink(dir / "good" / "secret.key", dir / "link" / "secret.key");

  const std::vector<std::uint8_t> blob(64, 1);
  for (const auto& [name, why] : {std::pair<std::string, std::string>{"fifo", "isn't a regular file"},
                                  {"link", "Too many levels of symbolic links"}}) {
    auto store = make_file_secret_store(dir / name);
    auto both = std::async(std::launch::async, [&] {
      return std::pair{store->protect(std::vector<std::uint8_t>{1}, "x"), store->unprotect(blob, "x")};
    });
    if (both.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the store hangs in the key's open";
      // A writer lets a reader's open return: one for each open, so that the test can end.
      while (both.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        int w = ::open((dir / name / "secret.key").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      }
    }
    auto [sealed, opened] = both.get();
    ASSERT_FALSE(sealed) << name;
    ASSERT_FALSE(opened) << name;
    EXPECT_NE(sealed.error().to_string().find(why), std::string::npos) << sealed.error().to_string();
    EXPECT_NE(opened.error().to_string().find(why), std::string::npos) << opened.error().to_string();
  }
  EXPECT_EQ(fs::status(dir / "fifo" / "secret.key").type(), fs::file_type::fifo) << "the FIFO was replaced";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessary::app::os
