/*
 * Holds the generated application context and its embedded assets to outside evidence: the bundle
 * directory on disk, hashes from the openssl command line, and literal policies, grants and
 * labels. The asset tests compare the table with the files and then request paths through serve.
 * Most other tests read one shared context, built at the first call of ctx(). TESSARY_UI_DIST must
 * name the very bundle that was embedded, or the byte and hash comparisons fail.
 */
#include "app/context/context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/context/csp.h"

namespace fs = std::filesystem;
using namespace tessary::app::context;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The independent check: the openssl command line over the file as it lies in dist.
std::string openssl_hash(const fs::path& p) {
  // -w0 makes base64 write one unwrapped line with no line feed at its end, so the output fits
  // straight between the quotes of a policy source.
  std::string cmd = "openssl dgst -sha256 -binary '" + p.string() + "' | base64 -w0";
  std::FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) pclose(f);
  return "'sha256-" + out + "'";
}

const Context& ctx() {
  static const Context c = [] {
    auto r = generate_context(embedded_assets());
    EXPECT_TRUE(r.has_value());
    return *r;
  }();
  return c;
}

}  // namespace

TEST(AssetTable, HoldsExactlyTheBundleAndEachEntryDecompressesToItsFile) {
  const fs::path dist = TESSARY_UI_DIST;
  std::vector<std::string> on_disk;
  for (auto& de : fs::recursive_directory_iterator(dist)) {
    // The leading slash gives disk paths the form of the table's keys: index.html becomes
    // /index.html.
    if (de.is_regular_file()) on_disk.push_back("/" + fs::relative(de.path(), dist).generic_string());
  }
  // Directory iteration has no set order. Sorting lets table entry i be compared with file i,
  // which also holds the table to ascending path order.
  std::sort(on_disk.begin(), on_disk.end());
  const auto& t = embedded_assets();
  ASSERT_EQ(t.files.size(), 14u);
  ASSERT_EQ(on_disk.size(), 14u);

  const std::regex hashed(R"(/assets/(index|App|store|i18n|console-worker|audio-worklet|mic-worklet|ApprovalView|QuickView|Logo|event)-[A-Za-z0-9_-]{8}\.js|/assets/index-[A-Za-z0-9_-]{8}\.css|/index\.html|/icon\.svg)");
  std::set<std::string> stems;
  for (size_t i = 0; i < t.files.size(); ++i) {
    std::string path(t.files[i].path);
    EXPECT_EQ(path, on_disk[i]);
    EXPECT_TRUE(std::regex_match(path, hashed)) << path;
    auto body = decompress(t.files[i]);
    ASSERT_TRUE(body) << path;
    EXPECT_EQ(*body, slurp(dist / path.substr(1))) << path;
    // Cuts from the last dash to the extension, so /assets/index-XXXXXXXX.js becomes
    // /assets/index.js. /index.html has no dash: rfind gives npos, the whole path stays and the
    // extension is added again.
    stems.insert(path.substr(0, path.rfind('-')) + path.substr(path.rfind('.')));
  }
  EXPECT_EQ(stems.size(), 14u) << "two files share a name";
}

TEST(AssetTable, ScriptHashesAreExactlyTheScriptsHashedByOpenssl) {
  const fs::path dist = TESSARY_UI_DIST;
  std::vector<std::string> expected;
  for (const auto& f : embedded_assets().files) {
    if (f.path.ends_with(".js")) expected.push_back(openssl_hash(dist / std::string(f.path.substr(1))));
  }
  // The table keeps its hashes sorted by their text, not in file order, so the expected ones are
  // sorted before the comparison by index.
  std::sort(expected.begin(), expected.end());
  const auto& got = embedded_assets().script_hashes;
  ASSERT_EQ(expected.size(), 11u);
  ASSERT_EQ(got.size(), 11u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i]);
    // Eight characters up to and including the dash after sha256, 44 of base64 for the 32-byte
    // digest and the closing quote make 53.
    EXPECT_EQ(got[i].size(), 53u);
  }
  ASSERT_EQ(embedded_assets().page_hashes.size(), 1u);
  EXPECT_EQ(embedded_assets().page_hashes[0].page, "/index.html");
  EXPECT_TRUE(embedded_assets().page_hashes[0].hashes.empty());
}

TEST(AssetTable, ServesFilesAndTheShellForUnknownPaths) {
  const auto shell = serve(ctx(), "/index.html");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->content_type, "text/html; charset=utf-8");
  EXPECT_NE(shell->body.find("<div id=\"root\"></div>"), std::string::npos);
  ASSERT_TRUE(shell->csp);
  for (auto h : embedded_assets().script_hashes) EXPECT_NE(shell->csp->find(h), std::string::npos);

  // None of these is a key of the table: even the App script is there only under its hashed name.
  // Each must get the shell's own body.
  for (auto path : {"/", "/nope.js", "/assets/App.js", "/session/42"}) {
    auto s = serve(ctx(), path);
    ASSERT_TRUE(s) << path;
    EXPECT_EQ(s->body, shell->body) << path;
  }
  auto icon = serve(ctx(), "/icon.svg");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/svg+xml");
  EXPECT_FALSE(icon->csp);
}

TEST(Context, PoliciesAreExact) {
  // The literal pins the order of directives and sources too. Script hashes are absent here
  // because they join only the policy served with a page.
  EXPECT_EQ(ctx().csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; "
            "connect-src 'self' ipc: ws://127.0.0.1:*");
  EXPECT_EQ(ctx().dev_csp,
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; "
            "connect-src 'self' ipc: ws://127.0.0.1:* ws://localhost:1420 http://localhost:1420");
}

TEST(Context, IdentityAndDefaultIcon) {
  EXPECT_EQ(ctx().package.product_name, "Corvantis");
  EXPECT_EQ(ctx().package.version, (Version{0, 2, 3}));
  EXPECT_EQ(ctx().package.name, "tessary");
  EXPECT_EQ(ctx().dev_url, "http://localhost:1420/");
  ASSERT_TRUE(ctx().default_icon);
  EXPECT_EQ(ctx().default_icon->width, 32u);
  EXPECT_EQ(ctx().default_icon->rgba.size(), 32u * 32u * 4u);
  // The emblem's corner is transparent, its centre is not.
  EXPECT_EQ(ctx().default_icon->rgba[3], 0);
  // Row 16, column 16 is pixel 528; at four bytes a pixel its alpha lies at byte 2115.
  EXPECT_EQ(ctx().default_icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Context, MissingIconWarnsAndStartUpGoesOn) {
  // Works on a copy, so the icon list is emptied for this test only.
  AssetTable no_icons = embedded_assets();
  no_icons.icons = {};
  auto c = generate_context(no_icons);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->default_icon);
  EXPECT_FALSE(c->acl.empty());
}

TEST(Context, VersionParsing) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] : std::array<Case, 8>{{{"0.2.3", true},
                                              {"10.0.12", true},
                                              {"0.2", false},
                                              {"0.2.3-beta", false},
                                              {"0.2.3+b", false},
                                              {"01.2.3", false},
                                              {"a.b.c", false},
                                              {"", false}}}) {
    EXPECT_EQ(parse_version(text).has_value(), ok) << text;
  }
}

TEST(Acl, GrantsResolvedPerCommand) {
  const auto& acl = ctx().acl;
  EXPECT_EQ(acl.size(), 99u);
  auto patterns = [&](std::string_view key) {
    std::vector<std::string> out;
    // The result of find is dereferenced at once, so this helper takes only keys that have at
    // least one grant.
    for (auto& g : acl.find(key)->second) {
      EXPECT_TRUE(g.local_only);
      out.push_back(g.window);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(patterns("plugin:event|listen"), (V{"approval-*", "main", "quick"}));
  EXPECT_EQ(patterns("plugin:window|close"), (V{"approval-*", "main", "quick"}));
  EXPECT_EQ(patterns("plugin:window|minimize"), (V{"main"}));
  EXPECT_EQ(patterns("plugin:window|start_dragging"), (V{"main"}));
  // main stands twice because grants with the same glob are kept as separate entries, not merged.
  EXPECT_EQ(patterns("plugin:window|is_fullscreen"), (V{"approval-*", "main", "main", "quick"}));
}

TEST(Acl, CommandCheckByWindowLabel) {
  struct Case {
    const char* key;
    const char* label;
    bool admitted;
  };
  // The star may match nothing, so approval- is admitted, while approval lacks the dash and is
  // refused. A key without grants is refused even to main.
  const Case cases[] = {
      {"plugin:window|minimize", "approval-12", false},
      {"plugin:window|minimize", "main", true},
      {"plugin:event|listen", "approval-12", true},
      {"plugin:event|listen", "approval-", true},
      {"plugin:event|listen", "approval", false},
      {"plugin:event|listen", "quick", true},
      {"plugin:event|listen", "settings", false},
      {"plugin:window|set_focus", "quick", true},
      {"plugin:window|unminimize", "quick", false},
      {"plugin:window|no_such_command", "main", false},
      {"plugin:fs|read_file", "main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits(ctx(), c.key, c.label), c.admitted) << c.key << " from " << c.label;
}

TEST(Acl, GlobMatching) {
  EXPECT_TRUE(glob_match("approval-*", "approval-12"));
  EXPECT_TRUE(glob_match("*", ""));
  // One way to match: the first star takes X and the second YbZ. The cases after it show that the
  // pattern must cover the text to its end.
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXbYbZ"));
  EXPECT_FALSE(glob_match("main", "main2"));
}
