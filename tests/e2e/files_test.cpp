// What a session carries besides the picture, as a user meets it: the clipboard both ways
// (xclip on the host's display and on the console's own), files sent from the console's file
// panel and fetched from the host's places, a transfer cancelled half way, and a recording that
// ffprobe reads and ffmpeg decodes. The host's console user is a throwaway account, so every
// file lands in its home.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/rig.h"
#include "tests/fixtures/process.h"

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Random bytes, so that a shifted, dropped or repeated chunk can't go unnoticed.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The names in a folder, or none when it doesn't exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

class EndToEndFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Rig::start({.access = "open", .consent = "unattended", .console_user = true, .console_display = true});
    if (!started) {
      setup_error_ = new std::string("rig: " + started.error());
      return;
    }
    rig_ = started->release();
    draw_quadrants(rig_->screen());
    std::string failed;
    if (auto opened = rig_->open_browser(); !opened)
      failed = opened.error();
    else if (auto code = rig_->code(); !code)
      failed = code.error();
    else if (auto live = rig_->browser({{"do", "connect"}, {"code", *code}}); !live)
      failed = live.error();
    else if (auto shown = rig_->browser(quadrants_shown()); !shown)
      failed = shown.error();
    if (!failed.empty()) setup_error_ = new std::string(failed);
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (setup_error_ && setup_error_->find("not installed") != std::string::npos) GTEST_SKIP() << *setup_error_;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
  }

  static std::vector<std::string> on(const std::string& display) {
    return {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  }
  // What a display's clipboard holds now ("" when nothing or no text).
  static std::string clipboard_of(const std::string& display) {
    return run_command({"xclip", "-o", "-selection", "clipboard"}, on(display), 30s).value_or("");
  }
  // Puts `text` on a display's clipboard, held by an xclip that stays in front until it is ended.
  static tessary::testing::Child copy_on(const std::string& display, const std::string& text, const fs::path& via) {
    std::ofstream(via, std::ios::binary) << text;
    return tessary::testing::spawn({"/bin/sh", "-c", "exec xclip -quiet -selection clipboard -i < \"$0\"", via.string()},
                                   on(display));
  }
  fs::path uploads() const { return rig_->home() / "Downloads" / "Corvantis"; }

  void ClipboardTextCrossesBothWays();
  void UploadArrivesByteIdenticalInTheConsoleUsersFolder();
  void CancelledUploadLeavesNoFileBehind();
  void DownloadFromTheHostsPlacesIsByteIdentical();
  void RecordingIsReadAndDecodedByFfmpeg();

  static Rig* rig_;
  static std::string* setup_error_;
};
Rig* EndToEndFiles::rig_ = nullptr;
std::string* EndToEndFiles::setup_error_ = nullptr;

void EndToEndFiles::ClipboardTextCrossesBothWays() {
  const std::string host = rig_->display().display(), console = rig_->console_display().display();
  const std::string to_console = "copied on the host \u2192 pasted in the console \u2713";
  tessary::testing::Child owner = copy_on(host, to_console, rig_->dir() / "clip-host.txt");
  EXPECT_TRUE(holds_within(60s, [&] { return clipboard_of(console) == to_console; }))
      << "the console's clipboard holds \"" << clipboard_of(console) << "\"";
  owner.stop();

  const std::string to_host = "copied in the console, line 1\nline 2 \u00e9";
  owner = copy_on(console, to_host, rig_->dir() / "clip-console.txt");
  EXPECT_TRUE(holds_within(60s, [&] { return clipboard_of(host) == to_host; }))
      << "the host's clipboard holds \"" << clipboard_of(host) << "\"";
  owner.stop();
}

void EndToEndFiles::UploadArrivesByteIdenticalInTheConsoleUsersFolder() {
  // Five chunks and an odd tail, with a name the host must make safe.
  const std::string content = random_bytes(4 * 262144 + 12345, 1);
  const fs::path src = rig_->dir() / "notes: draft.bin";
  std::ofstream(src, std::ios::binary) << content;
  E2E_STEP(chosen, rig_->browser({{"do", "upload"}, {"paths", {src.string()}}}));
  E2E_STEP(saved, rig_->browser({{"do", "transfer"}, {"name", "notes: draft.bin"}, {"want", "saved"}}));
  const fs::path landed = uploads() / "notes_ draft.bin";
  EXPECT_NE((*saved)["status"].get<std::string>().find(landed.string()), std::string::npos) << saved->dump();
  ASSERT_TRUE(fs::exists(landed)) << "in " << uploads() << ": " << joined(names_in(uploads()));
  EXPECT_TRUE(read_bytes(landed) == content) << "the uploaded file differs";
  struct stat st {};
  ASSERT_EQ(::stat(landed.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u) << "the host wrote the file as root, not as its console user";
}

void EndToEndFiles::CancelledUploadLeavesNoFileBehind() {
  // Large and sparse: it can't finish before the cancel, and costs no disk on this side.
  const fs::path big = rig_->dir() / "big-cancelled.iso";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, std::uint64_t{1} << 30);
  E2E_STEP(chosen, rig_->browser({{"do", "upload"}, {"paths", {big.string()}}}));
  E2E_STEP(cancelled, rig_->browser({{"do", "cancelTransfer"}, {"name", "big-cancelled.iso"}}));
  E2E_STEP(state, rig_->browser({{"do", "transfer"}, {"name", "big-cancelled.iso"}, {"want", "cancelled"}}));
  // The host drops its partial file once the cancel arrives; nothing ever had the final name.
  std::vector<std::string> left;
  EXPECT_TRUE(holds_within(60s, [&] {
    left = names_in(uploads());
    return std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.find("big-cancelled") != std::string::npos || n.rfind(".corvantis-", 0) == 0; });
  })) << "left in the uploads folder: " << joined(left);
}

void EndToEndFiles::DownloadFromTheHostsPlacesIsByteIdentical() {
  const fs::path docs = rig_->home() / "Documents";
  fs::create_directories(docs);
  const std::string content = random_bytes(3 * 262144 + 77, 2);
  const fs::path src = docs / "report 2026.bin";
  std::ofstream(src, std::ios::binary) << content;
  struct stat home {};
  ASSERT_EQ(::stat(rig_->home().c_str(), &home), 0);
  ASSERT_EQ(::chown(docs.c_str(), home.st_uid, home.st_gid), 0);
  ASSERT_EQ(::chown(src.c_str(), home.st_uid, home.st_gid), 0);

  // The places were taken at the session's first file request, before Documents existed: the
  // way there is through the home folder.
  E2E_STEP(listed, rig_->browser({{"do", "browse"}, {"path", rig_->home().string()}}));
  E2E_STEP(opened, rig_->browser({{"do", "choose"}, {"name", "Documents"}}));
  E2E_STEP(asked, rig_->browser({{"do", "choose"}, {"name", "report 2026.bin"}}));
  E2E_STEP(saved, rig_->browser({{"do", "transfer"}, {"name", "report 2026.bin"}, {"want", "saved"}}));
  const fs::path landed = rig_->console_folder() / "report 2026.bin";
  ASSERT_TRUE(fs::exists(landed)) << saved->dump() << "; in the console's folder: " << joined(names_in(rig_->console_folder()));
  EXPECT_TRUE(read_bytes(landed) == content) << "the downloaded file differs";
  for (auto& n : names_in(rig_->console_folder())) EXPECT_NE(n.rfind(".corvantis-", 0), 0u) << n;
}

void EndToEndFiles::RecordingIsReadAndDecodedByFfmpeg() {
  ASSERT_TRUE(tessary::testing::on_path("ffprobe") && tessary::testing::on_path("ffmpeg")) << "ffmpeg isn't installed";
  E2E_STEP(started, rig_->browser({{"do", "record"}, {"on", true}}));
  // Moving content while it records, so that more than one picture is encoded.
  for (int i = 0; i < 20; ++i) {
    int w = rig_->screen().width() / 4;
    rig_->screen().fill((i % 4) * w, 0, w, 60, i % 2 ? 0xFFFFFF : 0x000000);
    std::this_thread::sleep_for(100ms);
  }
  E2E_STEP(stopped, rig_->browser({{"do", "record"}, {"on", false}}));
  auto files = (*stopped)["files"];
  ASSERT_FALSE(files.empty()) << stopped->dump();
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const auto& f : files) {
    const std::string path = f.get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), rig_->console_folder()) << path;
    auto probe = run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                              "stream=codec_name,nb_read_frames", "-of", "csv=p=0", path},
                             env, 30s);
    ASSERT_TRUE(probe) << "ffprobe can't read " << path;
    EXPECT_EQ(probe->rfind("h264,", 0), 0u) << *probe;
    EXPECT_GT(std::atoi(probe->c_str() + 5), 1) << "frames: " << *probe;
    // -xerror: any decoding error fails the run.
    auto decoded = run_command({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"}, env, 60s);
    EXPECT_TRUE(decoded) << "ffmpeg didn't decode " << path << " without error";
  }
}

// One host and one console for all of it: each part is a step a user could take next in the
// same session, and starting the whole program costs more than any of them.
TEST_F(EndToEndFiles, ClipboardFilesAndRecordingInOneSession) {
  {
    SCOPED_TRACE("ClipboardTextCrossesBothWays");
    ClipboardTextCrossesBothWays();
  }
  {
    SCOPED_TRACE("UploadArrivesByteIdenticalInTheConsoleUsersFolder");
    UploadArrivesByteIdenticalInTheConsoleUsersFolder();
  }
  {
    SCOPED_TRACE("CancelledUploadLeavesNoFileBehind");
    CancelledUploadLeavesNoFileBehind();
  }
  {
    SCOPED_TRACE("DownloadFromTheHostsPlacesIsByteIdentical");
    DownloadFromTheHostsPlacesIsByteIdentical();
  }
  {
    SCOPED_TRACE("RecordingIsReadAndDecodedByFfmpeg");
    RecordingIsReadAndDecodedByFfmpeg();
  }
}

}  // namespace
}  // namespace tessary::e2e
