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
