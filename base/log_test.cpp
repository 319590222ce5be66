/*
 * Checks filter parsing, target matching and UTF-8 repair in this process, and the three set-ups
 * by running the log probe as a child. A set-up lasts as long as its process, so each set-up case
 * starts a fresh one through probe(), which applies the environment, gathers the output and
 * returns it for searching. A pseudo-terminal replaces the pipe where colour matters, because the
 * desktop sink colours terminals only.
 */
#include "base/log.h"

#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/process.h"

namespace tessary::log {
namespace {

// "a=b=c" fails because the split is at the first "=" and "b=c" is no level. "=debug" has an empty
// target, and ",," holds no directive at all.
TEST(LogFilter, ParseTable) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"info", true},
      {"INFO", true},
      {"info,tessary_lib::ephemeral=debug", true},
      {" info , tessary_lib=warn ,", true},
      {"tessary_link", true},
      {"off", true},
      {"3", true},
      {"", false},
      {",,", false},
      {"verbose", true},  // a bare word that is no level names a target
      {"info,tessary_lib=verbose", false},
      {"=debug", false},
      {"tessary_lib=", false},
      {"a=b=c", false},
      {"tessary_lib[span]=debug", false},
      {"tessary lib=debug", false},
      {"ngtcp2=trace,gnutls=debug", true},  // the libraries' own records
      {"info,quic.conn=debug", true},       // a library target may hold a dot
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.text).has_value(), c.valid) << c.text;
}

TEST(LogFilter, MostSpecificTargetWins) {
  // Two directives cover tessary_link::quic, 12 and 18 characters long; the longer decides, giving
  // trace. tessary_link::wire matches only the shorter and gets error.
  auto f = Filter::parse("info,tessary_lib::ephemeral=debug,tessary_link=error,tessary_link::quic=trace");
  ASSERT_TRUE(f);
  struct Case {
    const char* target;
    Level level;
  } cases[] = {
      {"tessary_lib::ephemeral", Level::debug},
      {"tessary_lib::ephemeral::sub", Level::debug},
      {"tessary_lib::ephemeralx", Level::info},  // module boundaries only
      {"tessary_lib::config", Level::info},
      {"tessary_link::wire", Level::error},
      {"tessary_link::quic", Level::trace},
      {"other", Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(f->level_for(c.target), c.level) << c.target;
  // Without a bare level, unnamed targets are off.
  EXPECT_EQ(Filter::parse("tessary_lib=debug")->level_for("tessary_link"), Level::off);
}

TEST(LogFilter, DefaultQuietsTheQuicLibrary) {
  auto f = Filter::default_filter();
  EXPECT_EQ(f.level_for("tessary_lib::config"), Level::info);
  EXPECT_EQ(f.level_for("tessary_link::quic"), Level::warn);
  EXPECT_EQ(f.level_for("tessary_link::quic::endpoint"), Level::warn);
  EXPECT_EQ(f.level_for("ngtcp2"), Level::warn);
  // A sibling of the quiet target isn't beneath it, so the default level applies.
  EXPECT_EQ(f.level_for("tessary_link::wire"), Level::info);
}

TEST(LogFilter, EnvironmentAndColour) {
  struct Case {
    const char* value;  // nullptr: unset
    Level lib_config;
  } cases[] = {
      {nullptr, Level::info},
      {"", Level::info},
      {"debug", Level::debug},
      {"debug,bad=level", Level::info},  // one malformed directive discards the whole variable
  };
  for (const auto& c : cases) {
    // The final 1 makes setenv overwrite the value the previous row left.
    if (c.value) setenv("TESSARY_LOG", c.value, 1);
    else unsetenv("TESSARY_LOG");
    EXPECT_EQ(filter_from_env().level_for("tessary_lib::config"), c.lib_config) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the variable mustn't stay set for tests that
  // run later in it.
  unsetenv("TESSARY_LOG");

  struct ColourCase {
    const char* value;
    // The last row isn't valid UTF-8 and therefore counts as unset.
    bool colour;
  } colours[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff\xfe", true}};
  for (const auto& c : colours) {
    if (c.value) setenv("NO_COLOR", c.value, 1);
    else unsetenv("NO_COLOR");
    EXPECT_EQ(colour_from_env(), c.colour) << (c.value ? c.value : "unset");
  }
  unsetenv("NO_COLOR");
}

TEST(DebugOutputWriter, PrefixesAndRepairsUtf8) {
  EXPECT_EQ(DebugOutputWriter::render(""), "");
  EXPECT_EQ(DebugOutputWriter::render("info x: y\n"), "Tessary: info x: y\n");
  // The literals are split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(DebugOutputWriter::render("a\xff" "b\n"), "Tessary: a\xEF\xBF\xBD" "b\n");
  EXPECT_EQ(DebugOutputWriter::render("\xe2\x82"), "Tessary: \xEF\xBF\xBD");  // truncated sequence: one U+FFFD
  EXPECT_EQ(DebugOutputWriter::render("é"), "Tessary: é");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  DebugOutputWriter w(fds[1]);
  EXPECT_EQ(w.write(""), 0u);
  // Six is the size of the input; the prefix isn't counted. The line fits the pipe's buffer, so
  // writing before anyone reads doesn't block.
  EXPECT_EQ(w.write("hello\n"), 6u);
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "Tessary: hello\n");
}

struct Run {
  std::string out;
  // The exit code, or -1 when the pipe couldn't be made, a signal ended the probe or no end was
  // seen in time.
  int status = -1;
};

// Runs the probe with `env` (NAME=value, or NAME alone to unset), its standard error on a pipe
// or, with `tty`, on a pseudo-terminal.
Run probe(const char* setup, std::vector<std::string> env, bool tty = false) {
  int master = -1;
  int fds[2] = {-1, -1};
  pid_t pid;
  if (tty) {
    // forkpty makes the terminal the child's standard input, output and error, so only the pipe
    // case needs dup2 below.
    pid = forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    if (pipe(fds) != 0) return {};
    pid = fork();
  }
  if (pid == 0) {
    if (!tty) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
    }
    for (const auto& e : env) {
      auto eq = e.find('=');
      if (eq == std::string::npos) unsetenv(e.c_str());
      else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    execl(TESSARY_LOG_PROBE, TESSARY_LOG_PROBE, setup, static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output that fork
    // copied from the test program.
    _exit(127);
  }
  int fd = tty ? master : fds[0];
  // While the parent holds this write end open, the read end would get no end-of-file after the
  // child exits.
  if (!tty) close(fds[1]);
  auto child = testing::Child::adopt(pid);
  Run r;
  auto ended = testing::finish_run(child, fd, r.out, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "the log probe (" << setup << ") didn't end within 30 s; it wrote: " << r.out;
  if (ended) r.status = ended->signal ? -1 : ended->code;
  return r;
}

bool has(const std::string& out, const char* text) { return out.find(text) != std::string::npos; }

TEST(LogSetup, DesktopFilterFromEnvironment) {
  auto r = probe("desktop", {"TESSARY_LOG=info,tessary_lib::ephemeral=debug", "NO_COLOR=1"});
  EXPECT_TRUE(has(r.out, "tessary_lib::ephemeral: removed a leftover directory")) << r.out;
  // Only the ephemeral target is raised to debug; the config target falls back to info.
  EXPECT_FALSE(has(r.out, "config debug"));
  EXPECT_TRUE(has(r.out, "config info"));
  EXPECT_TRUE(has(r.out, "session established session_id=7 peer=bob"));

  // "loud" is no level, so the whole value is refused, including the valid ephemeral directive
  // before it.
  auto bad = probe("desktop", {"TESSARY_LOG=info,tessary_lib::ephemeral=debug,x=loud", "NO_COLOR=1"});
  EXPECT_FALSE(has(bad.out, "removed a leftover directory")) << bad.out;
  // This tells the default filter from a partly accepted value, since a plain "info" would let the
  // line through.
  EXPECT_FALSE(has(bad.out, "quic info"));  // the default filter
  EXPECT_TRUE(has(bad.out, "quic warn"));
  EXPECT_FALSE(has(bad.out, "ngtcp2 info"));
  EXPECT_TRUE(has(bad.out, "config info"));
}

TEST(LogSetup, MaintenanceModesIgnoreTheVariable) {
  // A terminal with NO_COLOR unset would permit colour, so its absence comes from the set-up
  // itself.
  auto r = probe("cli", {"TESSARY_LOG=debug", "NO_COLOR"}, /*tty=*/true);
  EXPECT_FALSE(has(r.out, "config debug")) << r.out;
  EXPECT_TRUE(has(r.out, "config info"));
  EXPECT_TRUE(has(r.out, "quic info"));  // plain "info" for every target
  EXPECT_FALSE(has(r.out, "\x1b[")) << "no colour in the maintenance modes";
  auto q = probe("cli", {"TESSARY_LOG=off"});
  EXPECT_TRUE(has(q.out, "config info"));
}

TEST(LogSetup, AgentLinesArePrefixedWithoutTimestampOrColour) {
  auto r = probe("agent", {"TESSARY_LOG", "NO_COLOR"}, /*tty=*/true);
  ASSERT_FALSE(r.out.empty());
  std::size_t start = 0;
  int lines = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    // Without a further line break, end is npos and substr takes the rest.
    std::string line = r.out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the pty's line discipline
    EXPECT_EQ(line.rfind("Tessary: ", 0), 0u) << line;
    EXPECT_FALSE(has(line, "\x1b[")) << line;
    // "Z " is how the timestamp part of the pattern ends; none of the probe's own messages
    // contains it.
    EXPECT_FALSE(has(line, "Z ")) << "timestamp in " << line;
    ++lines;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Of the probe's eight events the default filter passes four: config info, quic warn, session
  // established and the bad UTF-8 line.
  EXPECT_GE(lines, 4);
  EXPECT_TRUE(has(r.out, "bad utf8 \xEF\xBF\xBD end"));
}

TEST(LogSetup, DesktopColourFollowsNoColor) {
  // "NO_COLOR=" sets an empty value, which must count the same as an unset variable.
  auto on = probe("desktop", {"NO_COLOR=", "TESSARY_LOG"}, /*tty=*/true);
  EXPECT_TRUE(has(on.out, "\x1b[")) << on.out;
  auto off = probe("desktop", {"NO_COLOR=yes", "TESSARY_LOG"}, /*tty=*/true);
  EXPECT_FALSE(has(off.out, "\x1b[")) << off.out;
  EXPECT_TRUE(has(off.out, "config info"));
}

}  // namespace
}  // namespace tessary::log
