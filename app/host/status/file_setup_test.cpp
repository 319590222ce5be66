#include "app/host/status/file_setup.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace tessary::app::host {
namespace {

struct OneUser : os::ConsoleUserSource {
  explicit OneUser(std::optional<os::ConsoleUser> u) : user(std::move(u)) {}
  std::optional<os::ConsoleUser> console_user() const override { return user; }
  std::optional<os::ConsoleUser> user;
};

struct RestoreSource {
  ~RestoreSource() { os::set_console_user_source(nullptr); }
};

TEST(HostFileSetup, RightsFollowWhoeverIsAtTheConsoleWhenTheSessionAsks) {
  RestoreSource restore;
  auto setup = host_file_setup();

  // Looked up at the session's first file request, not when the setup was made.
  os::set_console_user_source(std::make_shared<OneUser>(std::nullopt));
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(setup.rights().kind, root ? link::FileRights::Kind::Nobody : link::FileRights::Kind::Process);

  const passwd* nobody = ::getpwnam("nobody");  // owns nothing on this machine
  ASSERT_NE(nobody, nullptr);
  const unsigned stranger = nobody->pw_uid;
  os::set_console_user_source(std::make_shared<OneUser>(os::ConsoleUser{"someone", stranger, "/nonexistent"}));
  auto rights = setup.rights();
  if (root) {
    ASSERT_EQ(rights.kind, link::FileRights::Kind::User);
    EXPECT_EQ(rights.user.uid, stranger);
  } else {
    EXPECT_EQ(rights.kind, link::FileRights::Kind::Process);
  }
}

// The agent's console user from its session: at a sign-in screen seat0's session is the
// greeter account's, which is nobody to act for; a person's session is theirs.
TEST(HostFileSetup, ASignInScreenHasNoConsoleUser) {
  RestoreSource restore;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const unsigned account = nobody->pw_uid;
  struct Case {
    std::optional<unsigned> uid;
    std::optional<std::string> session_class;
    bool someone;
  } cases[] = {
      {account, "greeter", false}, {account, "user", true}, {account, std::nullopt, true},
      {0u, "user", false},         {std::nullopt, "user", false},
  };
  for (const auto& c : cases) {
    auto source = os::console_user_of_session(c.uid, c.session_class);
    EXPECT_EQ(source->console_user().has_value(), c.someone) << c.session_class.value_or("-");
  }

  // What the agent at a sign-in screen offers: no file work, and for places the mounts only.
  os::set_console_user_source(os::console_user_of_session(account, "greeter"));
  auto setup = host_file_setup();
  if (::geteuid() == 0) {
    EXPECT_EQ(setup.rights().kind, link::FileRights::Kind::Nobody);
    auto places = setup.places();
    EXPECT_TRUE(places.named.empty());
    EXPECT_FALSE(places.drives.empty());
  }
}

TEST(HostFileSetup, PlacesAreListPlacesInTheFileServicesForm) {
  config::Places p;
  p.product_folder = "/home/ana/Downloads/Corvantis";
  p.places = {{"Home folder", "/home/ana"}, {"Desktop", "/home/ana/Desktop"}};
  p.drives = {"/", "/media/usb"};
  auto f = file_places(p);
  EXPECT_EQ(f.uploads, p.product_folder);
  ASSERT_EQ(f.named.size(), 2u);
  EXPECT_EQ(f.named[1].first, "Desktop");
  EXPECT_EQ(f.named[1].second, "/home/ana/Desktop");
  EXPECT_EQ(f.drives, p.drives);
}

}  // namespace
}  // namespace tessary::app::host
