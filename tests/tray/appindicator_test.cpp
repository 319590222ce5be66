// The indicator back end on a private bus with a StatusNotifier watcher: its menu read back over
// dbusmenu equals the menu data, a "clicked" event reaches on_tray_action with the item's id,
// the tooltip is the item's title, the images are files, and the middle click stands for the
// status icon's left click.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gio/gio.h>

#include "app/context/assets.h"
#include "app/context/context.h"
#include "app/shell/desktop.h"
#include "app/shell/tray/menu.h"
#include "app/shell/tray/tray.h"
#include "tests/tray/scripted_app.h"
#include "tests/tray/tray_env.h"

namespace tessary::app::shell::tray {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::pump_while_not;

// One line per item, the same for the menu data and for what dbusmenu exports: kind, label,
// check mark and whether it is greyed.
void lines_of(const TrayMenu& m, std::vector<std::string>& out, const std::string& indent) {
  // Items are written depth first, a submenu's own line before its items' lines, so equal vectors
  // mean the same order and nesting as well as the same labels.
  for (const auto& i : m) {
    switch (i.kind) {
      case ItemKind::Separator:
        out.push_back(indent + "-");
        break;
      case ItemKind::Submenu:
        // A submenu's line leaves out whether it is enabled. The dbusmenu reader below leaves it
        // out too, and the two formats must change together.
        out.push_back(indent + "S " + i.label);
        lines_of(i.items, out, indent + "  ");
        break;
      case ItemKind::Check:
        out.push_back(indent + "C " + i.label + (i.checked ? " [x]" : " [ ]") + (i.enabled ? "" : " (off)"));
        break;
      default:
        // Every kind without a case of its own lands here, so actions and plain text lines look
        // the same apart from their label and the greyed mark.
        out.push_back(indent + "I " + i.label + (i.enabled ? "" : " (off)"));
    }
  }
}

// Since ids is keyed by label alone, a label that occurs twice keeps the id read last, and items
// without a label share the empty key. Look up only labels that are unique in the menu.
struct Exported {
  std::vector<std::string> lines;
  std::map<std::string, std::int32_t> ids;  // label -> dbusmenu id
};

// Walks one dbusmenu node of the form (id, properties, children) and recurses into the children.
// The root is a container rather than an item, so it adds no line and no id. The node is borrowed:
// the caller keeps its reference.
void lines_of(GVariant* node, Exported& out, const std::string& indent, bool root) {
  std::int32_t id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand out new references to the two containers, which is why both are released at
  // the end of the function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (!root) {
    auto str = [&](const char* key) -> std::string {
      const char* s = nullptr;
      // With &s the pointer belongs to props, so it is copied into a std::string before props is
      // released. A missing key, or a value of another type, gives an empty string.
      return g_variant_lookup(props, key, "&s", &s) ? s : "";
    };
    // dbusmenu may omit a property that has its default value, and a failed lookup leaves the
    // variable untouched. These starting values therefore stand for an absent property: enabled,
    // visible and not ticked.
    gboolean enabled = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    std::int32_t toggle = 0;
    g_variant_lookup(props, "toggle-state", "i", &toggle);
    auto label = str("label");
    std::string off = enabled ? "" : " (off)";
    if (!visible) {
      // hidden items are not part of the menu
    } else if (str("type") == "separator") {
      out.lines.push_back(indent + "-");
    } else if (str("children-display") == "submenu") {
      out.lines.push_back(indent + "S " + label);
    } else if (str("toggle-type") == "checkmark") {
      out.lines.push_back(indent + "C " + label + (toggle == 1 ? " [x]" : " [ ]") + off);
    } else {
      out.lines.push_back(indent + "I " + label + off);
    }
    // The id is recorded for hidden items and separators as well, not just for those that produced
    // a line.
    out.ids[label] = id;
  }
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  // Each child arrives boxed in a variant. The v format unboxes it and returns a new reference,
  // hence the unref in every round.
  while (g_variant_iter_next(&it, "v", &child)) {
    // The root passes its indent on unchanged, so top-level items start at column zero as in the
    // menu data's lines. Each level below adds two spaces.
    lines_of(child, out, root ? indent : indent + "  ", false);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// A client of the tray's bus, used from a thread of the test while the main thread turns GTK.
class SniClient {
 public:
  explicit SniClient(const std::string& address) {
    // The message bus flag makes GDBus do the bus's Hello handshake, which gives the connection
    // its own unique name. An error is not kept; a failed connection leaves conn_ null, so check
    // ok() before any call.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  }
  ~SniClient() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  bool ok() const { return conn_ != nullptr; }

  // Blocks its thread for up to 5000 ms. The caller owns the returned reply; null means failure,
  // with the reason in last_error. A floating args is consumed. With a type given, a reply of
  // another type counts as an error; a null type accepts any reply.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method, GVariant* args,
                 const char* type) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, args,
                                              type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    if (!r) {
      last_error = err ? err->message : "?";
      g_clear_error(&err);
    }
    return r;
  }
  GVariant* property(const std::string& dest, const std::string& path, const char* iface, const char* name) {
    GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // Get wraps the value in a variant. This takes the inner value with a reference of its own, so
    // it outlives the reply and the caller must release it.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string string_property(const std::string& dest, const std::string& path, const char* iface, const char* name) {
    GVariant* v = property(dest, path, iface, name);
    // Failures come back as marker texts, so a comparison with an expected value simply fails and
    // shows which case occurred.
    if (!v) return "<missing>";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "<not a string>";
    g_variant_unref(v);
    return s;
  }

  // The items the watcher knows, each as bus name and object path (this watcher's own list of
  // both; the standard property carries only the names).
  std::vector<std::pair<std::string, std::string>> items() {
    std::vector<std::pair<std::string, std::string>> out;
    GVariant* v = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           "RegisteredSNIEntries");
    if (!v) return out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    // Both pointers point into v, so the strings are copied into the list before v is released.
    const char* name = nullptr;
    const char* path = nullptr;
    while (g_variant_iter_next(&it, "(&s&s)", &name, &path)) out.emplace_back(name, path);
    g_variant_unref(v);
    return out;
  }

  // Asks for the tree from the root (parent 0) at unlimited depth (-1), with an empty name list
  // that selects all properties. An empty optional means the call failed.
  std::optional<Exported> layout(const std::string& dest, const std::string& menu_path) {
    GVariant* r = call(dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return std::nullopt;
    std::uint32_t revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    Exported e;
    lines_of(root, e, "", true);
    g_variant_unref(root);
    g_variant_unref(r);
    return e;
  }

  // True says only that the event was answered without an error. Whether an action ran has to be
  // observed through the tray's callbacks.
  bool click(const std::string& dest, const std::string& menu_path, std::int32_t id) {
    GVariant* r = call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  // Holds the message of the latest failed call; a later success does not clear it.
  std::string last_error;

 private:
  GDBusConnection* conn_ = nullptr;
};

class TrayAppIndicator : public testing::TrayDesktop {
 protected:
  void SetUp() override {
    // SetUp goes on only when start_desktop has set this flag; otherwise it returns before using
    // the bus.
    bool ready = false;
    start_desktop(ready);
    if (!ready) return;
    auto watcher = testing::Helper::start({"status-notifier-watcher"}, env_);
    // A watcher that can't be started skips the test rather than failing it, and the test body
    // does not run.
    if (!watcher) GTEST_SKIP() << watcher.error();
    watcher_.emplace(std::move(*watcher));
    // The helper process runs before it owns its bus name, and the tests need the watcher to be
    // present when they make a tray.
    ASSERT_TRUE(bus_->wait_owner("org.kde.StatusNotifierWatcher", 10s)) << "the watcher never took its name";
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tessary-tray-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    icon_dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp. icon_dir_ is still empty then, and
    // nothing is removed.
    if (!icon_dir_.empty()) std::system(("rm -rf '" + icon_dir_ + "'").c_str());
  }

  std::optional<testing::Helper> watcher_;
  std::string icon_dir_;
};

// The values are chosen to be told apart in the tray's text: the code 123456 is expected as "123
// 456", and the title's count of 1 follows the single controllers entry, not paired, which is 2.
state::StatusView host_with_code() {
  state::StatusView v;
  v.service = state::ServiceLink{true, true, false, true};
  v.host.server = proto::ServerState::connected();
  v.host.code = 123456;
  v.host.pairing = "654321";
  v.host.paired = 2;
  v.host.controllers = {{1, {"Ana", *proto::IpAddr::parse("10.1.2.3")}, "111-222"}};
  return v;
}

TEST_F(TrayAppIndicator, MenuOverDbusmenuAndClicksReachTheActions) {
  testing::ScriptedApp app(true, testing::ScriptedApp::HostKind::Service);
  // mu guards the two vectors, which the tray's callbacks fill and the checks read. The callbacks
  // capture all of them by reference, so they are declared before the tray and outlive this
  // function's hold on it.
  std::mutex mu;
  std::vector<std::string> ids;
  std::vector<TrayIconEvent> icon_events;
  TrayOptions opts;
  opts.icon_dir = icon_dir_;
  opts.events.on_action = [&](std::string_view id) {
    {
      // The lock ends with this block, before on_tray_action runs, so an action that leads back
      // into a callback can't deadlock on mu.
      std::lock_guard l(mu);
      ids.emplace_back(id);
    }
    on_tray_action(app, id);
  };
  opts.events.on_icon_event = [&](const TrayIconEvent& e) {
    std::lock_guard l(mu);
    icon_events.push_back(e);
  };
  opts.initial = initial_tray_look(Lang::En);
  ASSERT_TRUE(status_notifier_watcher_present());
  auto made = make_tray(opts);
  ASSERT_TRUE(made) << made.error().to_string();
  auto tray = *made;
  EXPECT_EQ(tray->kind(), "appindicator");

  // Each image is a file of the emblem's size in the private directory.
  for (const char* name : {"/tessary-greyed.png", "/tessary-colour.png"}) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_file((icon_dir_ + name).c_str(), nullptr);
    if (tray_icon().rgba.empty()) break;
    ASSERT_TRUE(pb) << name;
    EXPECT_EQ(gdk_pixbuf_get_width(pb), 32);
    g_object_unref(pb);
  }

  auto look = tray_look(host_with_code(), Lang::En);
  tray->show(look);

  SniClient client(bus_->address());
  ASSERT_TRUE(client.ok());
  std::string dest, path, menu_path;
  // The client's calls block, so they run on another thread while this one keeps GTK turning to
  // answer them. The strings written there are read here only after get(), which orders the
  // accesses.
  auto found = std::async(std::launch::async, [&] {
    // 200 rounds of 50 ms make about 10 s of waiting, within the 15 s allowed to the pump below.
    for (int i = 0; i < 200; ++i) {
      for (auto& [d, p] : client.items()) {
        if (client.string_property(d, p, "org.kde.StatusNotifierItem", "Id") == "tessary") {
          dest = d;
          path = p;
          menu_path = client.string_property(d, p, "org.kde.StatusNotifierItem", "Menu");
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  });
  // get() would block without turning GTK, so it is reached only once pump_until reports the
  // result ready.
  ASSERT_TRUE(pump_until(found, 15s) && found.get()) << "the item never registered with the watcher";

  // The exported menu, title and image follow the last look shown.
  std::vector<std::string> want;
  lines_of(look.menu, want, "");
  auto read = std::async(std::launch::async, [&] {
    std::optional<Exported> e;
    // The export may lag behind show(), so the layout is read again until it matches. If it never
    // does, e keeps the last reading and the comparison below prints the difference.
    for (int i = 0; i < 100; ++i) {
      e = client.layout(dest, menu_path);
      if (e && e->lines == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return std::tuple(e, client.string_property(dest, path, "org.kde.StatusNotifierItem", "Title"),
                      client.string_property(dest, path, "org.kde.StatusNotifierItem", "IconName"),
                      client.string_property(dest, path, "org.kde.StatusNotifierItem", "IconThemePath"));
  });
  ASSERT_TRUE(pump_until(read, 15s));
  auto [exported, title, icon, theme] = read.get();
  ASSERT_TRUE(exported) << client.last_error;
  EXPECT_EQ(exported->lines, want);
  EXPECT_EQ(title, "Corvantis · Being controlled by 1 controller\nControl code 123 456");
  // The icon name carries neither directory nor extension. Joined with the theme path it names the
  // tessary-colour.png checked above.
  EXPECT_EQ(icon, "tessary-colour");
  EXPECT_EQ(theme, icon_dir_);

  // Clicks on an action, a check item and a text line.
  auto clicks = std::async(std::launch::async, [&] {
    // The && chain sends the clicks one after another and stops at the first failure. A label
    // missing from the export makes at() throw, and get() rethrows that here.
    return client.click(dest, menu_path, exported->ids.at("Disconnect all controllers")) &&
           client.click(dest, menu_path, exported->ids.at("English")) &&
           client.click(dest, menu_path, exported->ids.at("Control code: 123 456"));
  });
  ASSERT_TRUE(pump_until(clicks, 10s) && clicks.get()) << client.last_error;
  ASSERT_TRUE(pump_while_not(
      [&] {
        std::lock_guard l(mu);
        return ids.size() >= 2;
      },
      5s));
  pump_while_not([] { return false; }, 200ms);  // a text line's click would arrive by now
  {
    std::lock_guard l(mu);
    // Three clicks but two ids: the text line reports nothing, and the other two keep the order in
    // which they were clicked.
    EXPECT_EQ(ids, (std::vector<std::string>{"kick_all", "lang_en"}));
  }
  EXPECT_EQ(app.calls().front(), "agent {\"type\":\"kickAll\"}\n");

  // The middle click: the protocol's secondary activation.
  auto middle = std::async(std::launch::async, [&] {
    // The two integers are the click's screen position, which the expected icon event does not
    // carry.
    GVariant* r = client.call(dest, path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 5, 5),
                              nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  });
  ASSERT_TRUE(pump_until(middle, 10s) && middle.get()) << client.last_error;
  EXPECT_TRUE(pump_while_not(
      [&] {
        std::lock_guard l(mu);
        return !icon_events.empty();
      },
      5s));
  // Declared last, so it is released before the tray and the client are destroyed.
  std::lock_guard l(mu);
  EXPECT_EQ(icon_events, (std::vector<TrayIconEvent>{{MouseButton::Left, ClickPhase::Release}}));
}

// The whole installed copy (a scripted service) on the same bus: the tray is its only window,
// what the watcher's item exports is the status updater's menu, and its "Open console" item
// opens the console.
TEST_F(TrayAppIndicator, InstalledDesktopShowsItsTrayAndItsMenuOpensTheConsole) {
  // Set before the desktop starts, because the expected menu is built in English and the item is
  // later found by its English label.
  choose_lang(Lang::En);
  std::string rt = icon_dir_ + "/rt";
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
  std::ofstream(icon_dir_ + "/config.toml") << "server = \"127.0.0.1:9\"\n";
  ::setenv("TESSARY_CONFIG", (icon_dir_ + "/config.toml").c_str(), 1);
  DesktopOptions o;
  o.runtime_dir = rt;
  o.args = {"tessary"};
  // These hooks make the desktop act as an installed copy while no real service is started or
  // stopped.
  o.service.is_installed_copy = [] { return true; };
  o.service.start_service = [] { return Status{}; };
  o.service.stop_service = [] { return Status{}; };
  auto ctx = context::generate_context(context::embedded_assets());
  ASSERT_TRUE(ctx);
  Desktop desktop(std::move(o));
  ASSERT_TRUE(desktop.start(*ctx));
  ASSERT_TRUE(desktop.tray());
  EXPECT_EQ(desktop.tray()->kind(), "appindicator");
  // No window may exist yet, so the "main" window awaited at the end can only come from the later
  // menu click.
  EXPECT_TRUE(desktop.shell().labels().empty());

  SniClient client(bus_->address());
  ASSERT_TRUE(client.ok());
  // The menu for the status as it is at each look: the service's start, on a thread of its own,
  // may still change it after the tray first showed.
  auto want_now = [&] {
    std::vector<std::string> want;
    lines_of(tray_look(desktop.status().snapshot(), Lang::En).menu, want, "");
    return want;
  };
  auto read = std::async(std::launch::async, [&]() -> std::optional<std::pair<std::string, Exported>> {
    for (int i = 0; i < 200; ++i) {
      // Taken anew in each round. If the status changes between this and the layout call, the two
      // differ and the next round tries again.
      const auto want = want_now();
      for (auto& [d, p] : client.items()) {
        if (client.string_property(d, p, "org.kde.StatusNotifierItem", "Id") != "tessary") continue;
        auto menu = client.string_property(d, p, "org.kde.StatusNotifierItem", "Menu");
        // Bus names and object paths contain no spaces, so one space can join them. For example
        // ":1.7 /Menu" is split below at the first space into ":1.7" and "/Menu".
        if (auto e = client.layout(d, menu); e && e->lines == want) return std::pair(d + " " + menu, *e);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  });
  ASSERT_TRUE(pump_until(read, 15s));
  auto found = read.get();
  ASSERT_TRUE(found) << "the exported menu never matched the status updater's";
  auto dest = found->first.substr(0, found->first.find(' '));
  auto menu_path = found->first.substr(found->first.find(' ') + 1);
  auto click = std::async(std::launch::async, [&] { return client.click(dest, menu_path, found->second.ids.at("Open console")); });
  ASSERT_TRUE(pump_until(click, 10s) && click.get()) << client.last_error;
  // The answer to the click does not promise that the window is already there, so GTK is turned
  // until it exists or 10 s pass.
  EXPECT_TRUE(pump_while_not([&] { return desktop.shell().exists("main"); }, 10s));
  EXPECT_EQ(desktop.status().read([](const state::StatusView& v) { return v.mode; }), state::Mode::Controller);
}

}  // namespace
}  // namespace tessary::app::shell::tray
