// The host runner against a real tessary-relay on loopback, with scripted controllers.
#include <gtest/gtest.h>

#include "base/log.h"

#include <filesystem>
#include <fstream>
#include <future>

#include "link/host/runner.h"
#include "link/host/testing.h"
#include "tests/relay/relay_process.h"
#include "tests/session/controller.h"
#include "tests/session/test_host.h"
#include "tests/session/log_capture.h"

namespace tessary::link::host {
namespace {

using namespace std::chrono_literals;
using link::testing::FakeGate;
using tessary::testing::RelayProcess;
using tessary::testing::SessionController;
using tessary::testing::SessionLogs;
using testing::FakeDesktop;
using testing::FakeStatus;

class Runner : public ::testing::Test, public tessary::testing::TestHost {
 protected:
  Runner() {
    if (std::getenv("TESSARY_LOG")) log::init_cli_logging();
    use_relay(std::make_unique<RelayProcess>());
    std::filesystem::create_directories(files_dir / "Downloads");
    in.files = file_service([dir = files_dir] {
      FilePlaces places;
      places.uploads = dir / "Downloads" / "Corvantis";
      places.named = {{"Home folder", dir}};
      places.drives = {"/"};
      return FileSessionSetup{[places] { return places; }, [] { return FileRights::process(); }, FileTimings{}};
    });
  }
  ~Runner() override {
    stop();
    std::filesystem::remove_all(files_dir);
  }

  void use_relay(std::unique_ptr<RelayProcess> r) {
    relay_ = std::move(r);
    TestHost::use_relay(relay_->address(), relay_->fingerprint());
  }
  // A relay that writes `msgs` to every client right after its hello answer.
  void relay_injecting(const std::vector<proto::ServerMsg>& msgs) {
    std::vector<std::string> args;
    for (auto& m : msgs) {
      args.push_back("--inject");
      std::string hex;
      for (auto b : proto::encode_server_msg(m)) hex += fmt::format("{:02x}", b);
      args.push_back(hex);
    }
    use_relay(std::make_unique<RelayProcess>(args));
  }

  std::unique_ptr<SessionController> controller() { return controller(SessionController::Options{}); }
  std::unique_ptr<SessionController> controller(SessionController::Options o) {
    return std::make_unique<SessionController>(rt, relay_->address(), relay_->fingerprint(), std::move(o));
  }

  std::filesystem::path files_dir =
      std::filesystem::temp_directory_path() / ("tessary-session-" + std::to_string(::getpid()));
  std::unique_ptr<RelayProcess> relay_;
};

// Every form a 16-byte secret could take in a log line: raw, hexadecimal, a list of numbers.
void expect_not_logged(const std::string& logs, const proto::Secret16& secret) {
  std::string raw(secret.begin(), secret.end()), hex, list;
  for (auto b : secret) {
    hex += fmt::format("{:02x}", b);
    list += fmt::format("{}{}", list.empty() ? "" : ", ", b);
  }
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& form : {raw, hex, upper, list}) EXPECT_EQ(logs.find(form), std::string::npos) << form;
}

TEST_F(Runner, SessionEndToEnd) {
  SessionLogs logs;
  start();
  std::uint32_t code = wait_code();
  ASSERT_EQ(store.saved().size(), 1u);  // a first registration saves its code
  EXPECT_EQ(store.saved()[0]->code, code);

  SessionController::Options o;
  o.handshake.intro.audio = true;
  auto c = controller(o);
  ASSERT_TRUE(c->connect(code));
  auto verdict = c->handshake();
  ASSERT_TRUE(verdict.verdict) << verdict.error;
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Hello>());
  ASSERT_TRUE(rt::testing::eventually([&] {
    return status.read([](FakeStatus& s) { return s.controllers.size(); }) == 1;
  }));
  // Flow control admits no more than 32 frames without acknowledgements: many more arrive.
  ASSERT_TRUE(rt::testing::eventually([&] { return c->video_records() > 100; }));
  ASSERT_TRUE(rt::testing::eventually([&] { return c->sound_packets() > 5; }));
  c->ping(12345);
  ASSERT_TRUE(rt::testing::eventually([&] { return c->pongs() > 0; }));

  // Input reaches the desktop; the clipboard goes both ways.
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{1, {proto::InputEvent::Text{"hi"}}}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Clipboard{"from the controller"}));
  ASSERT_TRUE(rt::testing::eventually([&] {
    std::lock_guard lock(desktop.host->m);
    return !desktop.host->input.empty() && !desktop.host->clipboard_written.empty();
  }));
  {
    std::lock_guard lock(desktop.host->m);
    desktop.host->clipboard = "from the host";
  }
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Clipboard>());

  // Files: an upload lands in the uploads folder, a listing shows it, a download brings it back.
  ASSERT_TRUE(c->send(proto::ControllerMsg::FileOpen{1, "report.txt", 11}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::FileData{1, proto::Bytes{'h', 'e', 'l', 'l', 'o', ' '}}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::FileData{1, proto::Bytes{'w', 'o', 'r', 'l', 'd'}}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::FileClose{1}));
  ASSERT_TRUE(c->wait_for<proto::HostMsg::FileResult>());
  auto saved = c->messages_of<proto::HostMsg::FileResult>()[0];
  ASSERT_EQ(saved.state, proto::FileState::Saved) << saved.detail.value_or("");
  const auto uploaded = files_dir / "Downloads" / "Corvantis" / "report.txt";
  EXPECT_EQ(saved.path, uploaded.string());
  {
    std::ifstream f(uploaded);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, "hello world");
  }
  ASSERT_TRUE(c->send(proto::ControllerMsg::ListDir{uploaded.parent_path().string()}));
  ASSERT_TRUE(c->wait_for<proto::HostMsg::DirList>());
  auto listing = c->messages_of<proto::HostMsg::DirList>()[0].listing;
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "report.txt");
  ASSERT_TRUE(c->send(proto::ControllerMsg::Download{2, uploaded.string()}));
  ASSERT_TRUE(c->wait_for<proto::HostMsg::FileClose>());
  std::string downloaded;
  for (auto& d : c->messages_of<proto::HostMsg::FileData>()) downloaded.append(d.data.begin(), d.data.end());
  EXPECT_EQ(downloaded, "hello world");

  ASSERT_TRUE(c->send(proto::ControllerMsg::Mic{true}));
  ASSERT_TRUE(rt::testing::eventually([&] { return desktop.host->called("start_mic"); }));

  commands_tx.try_send(HostCommand::KickAll);
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Bye>());
  EXPECT_EQ(c->messages_of<proto::HostMsg::Bye>()[0].reason, proto::ByeReason::Kicked);
  ASSERT_TRUE(rt::testing::eventually([&] {
    return status.read([](FakeStatus& s) { return s.controllers.empty(); });
  }));
  // Clipboard texts and file contents reach no log line.
  const std::string text = logs.text();
  for (const char* secret : {"from the controller", "from the host", "hello world", "world"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Taken down input first (nothing queued is injected any more), then video, sound, microphone.
  auto calls = desktop.host->call_log();
  auto at = [&](const std::string& what) { return std::find(calls.begin(), calls.end(), what) - calls.begin(); };
  EXPECT_LT(at("end_input"), at("stop_pipeline"));
  EXPECT_LT(at("stop_pipeline"), at("stop_sound"));
  EXPECT_LT(at("stop_sound"), at("stop_mic"));
  EXPECT_LT(at("stop_mic"), static_cast<std::ptrdiff_t>(calls.size()));
  ASSERT_TRUE(rt::testing::eventually([&] { return desktop.host->ports_ended == 1; }));
  EXPECT_EQ(desktop.host->blocking_on_runtime(), std::vector<std::string>{});
  // The rekey was answered: the new secret is saved and nothing waits for another one.
  ASSERT_TRUE(rt::testing::eventually([&] { return store.saved().size() == 2; }));
  EXPECT_FALSE(slot.rekey_pending);
  EXPECT_EQ(store.saved()[1]->code, code);
  EXPECT_NE(store.saved()[1]->secret, store.saved()[0]->secret);
}

// Blocking desktop work stalls every session when it runs on a runtime worker: the port's end,
// which joins the encoder when an abort unwinds the session, doesn't run there (the controller's
// clipboard text is only handed over, never awaited); and the aborted session waits for that end.
TEST_F(Runner, DesktopWorkStaysOffTheRuntimeWorkersAlsoWhenTheSessionIsAborted) {
  start();
  std::uint32_t code = wait_code();
  auto c = controller();
  ASSERT_TRUE(c->connect(code));
  auto verdict = c->handshake();
  ASSERT_TRUE(verdict.verdict) << verdict.error;
  ASSERT_TRUE(rt::testing::eventually([&] { return c->video_records() > 0; }));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Clipboard{"from the controller"}));
  ASSERT_TRUE(rt::testing::eventually([&] {
    std::lock_guard lock(desktop.host->m);
    return !desktop.host->clipboard_written.empty();
  }));
  stop();  // as a lost relay connection ends the run: its sessions are aborted
  // The aborted session awaited its port's end: the run ends with the media threads gone.
  EXPECT_EQ(desktop.host->ports_ended, 1);
  EXPECT_EQ(desktop.host->blocking_on_runtime(), std::vector<std::string>{});
}

TEST_F(Runner, AControllerWithoutTheMicrophoneFeatureGetsNoMicrophone) {
  start();
  std::uint32_t code = wait_code();
  SessionController::Options o;
  o.handshake.intro.features = proto::kFeatureFiles;
  auto c = controller(o);
  ASSERT_TRUE(c->connect(code));
  auto verdict = c->handshake();
  ASSERT_TRUE(verdict.verdict) << verdict.error;
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Hello>());
  // The host's clipboard text goes out on the control lane after everything the start sent.
  {
    std::lock_guard lock(desktop.host->m);
    desktop.host->clipboard = "after the start";
  }
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Clipboard>());
  EXPECT_TRUE(c->messages_of<proto::HostMsg::Mic>().empty());
  // A microphone request is ignored; the clipboard text sent after it shows it was handled.
  ASSERT_TRUE(c->send(proto::ControllerMsg::Mic{true}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Clipboard{"after the request"}));
  ASSERT_TRUE(rt::testing::eventually([&] {
    std::lock_guard lock(desktop.host->m);
    return !desktop.host->clipboard_written.empty();
  }));
  EXPECT_FALSE(desktop.host->called("start_mic"));
  EXPECT_TRUE(c->messages_of<proto::HostMsg::Mic>().empty());
}

TEST_F(Runner, RegistrationResumeAndNewCode) {
  SessionLogs logs;
  start();
  std::uint32_t code = wait_code();
  auto first = slot.code;
  ASSERT_TRUE(first);
  EXPECT_EQ(store.saved().size(), 1u);
  stop();

  // The same pair on resume: nothing saved, the code shown.
  start();
  EXPECT_EQ(wait_code(), code);
  EXPECT_EQ(slot.code, first);
  EXPECT_EQ(store.saved().size(), 1u);
  stop();

  // A pair the relay doesn't know: another code, saved.
  slot.code = proto::SavedCode{first->code, proto::Secret16{}};
  start();
  std::uint32_t other = wait_code();
  ASSERT_TRUE(rt::testing::eventually([&] { return store.saved().size() == 2; }));
  EXPECT_EQ(store.saved()[1], slot.code);
  EXPECT_NE(logs.text().find("the previous control code isn't available anymore, got a new one"), std::string::npos);

  // A new code: a connected controller gets Bye CodeChanged, the code is forgotten and the run
  // ends with success; the next run registers without resume.
  auto c = controller();
  ASSERT_TRUE(c->connect(other));
  ASSERT_TRUE(c->handshake().verdict);
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Hello>());
  gate.paired[noise::PublicKey{1}] = "someone";
  commands_tx.try_send(HostCommand::NewCode);
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(*result) << result->error().error.to_string();
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Bye>());
  EXPECT_EQ(c->messages_of<proto::HostMsg::Bye>()[0].reason, proto::ByeReason::CodeChanged);
  EXPECT_FALSE(slot.code);
  EXPECT_EQ(store.saved().back(), std::nullopt);
  EXPECT_EQ(gate.resets, 1);
  EXPECT_TRUE(gate.paired.empty());
  stop();
  start();
  EXPECT_NE(wait_code(), 0u);
  if (done) ADD_FAILURE() << result->error().error.to_string();
  EXPECT_EQ(store.saved().back(), slot.code);
}

// A flood of new-code requests (a user, or a program, on the local pipe): those that waited are
// one request; the host doesn't go on changing its code long after the flood.
TEST_F(Runner, NewCodeRequestsThatWaitedAreOne) {
  // Requests that were queued when the first was taken, and requests that came while its new code
  // was being made: the first reset is held until the rest of the flood is queued.
  std::promise<void> resetting, flooded;
  std::shared_future<void> all_sent = flooded.get_future().share();
  gate.on_reset = [&resetting, all_sent, first = true]() mutable {
    if (!std::exchange(first, false)) return;
    resetting.set_value();
    all_sent.wait();
  };
  start();
  ASSERT_NE(wait_code(), 0u);
  for (int i = 0; i < 10; ++i) commands_tx.try_send(HostCommand::NewCode);
  resetting.get_future().wait();
  for (int i = 0; i < 990; ++i) commands_tx.try_send(HostCommand::NewCode);
  flooded.set_value();
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(*result) << result->error().error.to_string();
  EXPECT_EQ(gate.resets, 1);
  stop();
  // Nothing is left for the next run: it registers and stays.
  start();
  ASSERT_NE(wait_code(), 0u);
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(m);
  EXPECT_FALSE(done);
  EXPECT_EQ(gate.resets, 1);
  gate.on_reset = nullptr;
}

TEST_F(Runner, AFirstMessageOtherThanRegisteredFailsWithoutShowingTheSecret) {
  proto::Secret16 secret;
  secret.fill(0xa7);
  relay_injecting({proto::ServerMsg{proto::ServerMsg::Rekeyed{secret}}});
  start();
  ASSERT_TRUE(wait_done());
  ASSERT_FALSE(*result);
  std::string text = result->error().error.to_string();
  EXPECT_EQ(text, "registration failed: Rekeyed { secret: <16 bytes> }");
  EXPECT_FALSE(result->error().problem);
  EXPECT_EQ(text.find("\xa7"), std::string::npos);
}

TEST_F(Runner, LaterServerMessagesOtherThanIncomingAndRekeyedAreIgnored) {
  // The injected registration comes first; the relay's own, a HostOnline and an Account follow.
  proto::ServerMsg::Account account;
  account.name = "tech";
  account.token = "a-secret-token";
  relay_injecting({proto::ServerMsg{proto::ServerMsg::Registered{424242, proto::Secret16{}}},
                   proto::ServerMsg{proto::ServerMsg::HostOnline{7}}, proto::ServerMsg{account}});
  SessionLogs logs;
  start();
  EXPECT_EQ(wait_code(), 424242u);
  ASSERT_TRUE(rt::testing::eventually([&] {
    const std::string text = logs.text();
    return text.find("ignoring server message: HostOnline") != std::string::npos &&
           text.find("ignoring server message: Account") != std::string::npos;
  }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(done);  // the run goes on
  }
  EXPECT_EQ(logs.text().find("a-secret-token"), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace tessary::link::host

namespace tessary::link::host {
namespace {

TEST_F(Runner, RegistrationFailures) {
  struct Case {
    std::vector<std::string> relay_args;
    std::string error;  // the whole text, or its start when it ends with ": "
    std::chrono::milliseconds registration = 1s;
  };
  const Case cases[] = {
      {{"--withhold-registered"}, "registration timed out"},
      {{"--refuse-register", "too many hosts from this address"},
       "the server refused to register: too many hosts from this address"},
      {{"--end-stream-on-register"}, "the server closed the control stream before registering"},
      // A relay gone without a word: the connection's idle time-out (10 s) closes it.
      {{"--vanish-on-register"}, "the server closed the connection before registering: ", 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    use_relay(std::make_unique<RelayProcess>(c.relay_args));
    in.timings.registration = c.registration;
    in.timings.close_reason = 300ms;
    start();
    ASSERT_TRUE(wait_done());
    ASSERT_FALSE(*result);
    const std::string text = result->error().error.to_string();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_GT(text.size(), c.error.size()) << text;  // with the connection's error
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_FALSE(result->error().problem);
    EXPECT_FALSE(shown_code());
    EXPECT_TRUE(store.saved().empty());
    stop();
  }
}

TEST_F(Runner, TwoKickAllBeforeRekeyedSendOneRekeyThenAnotherWithTheNewSecret) {
  // The relay answers each rekey late, so both commands are carried out before the first answer.
  use_relay(std::make_unique<RelayProcess>(std::vector<std::string>{"--rekey-delay-ms", "500"}));
  SessionLogs logs;
  start();
  const std::uint32_t code = wait_code();
  commands_tx.try_send(HostCommand::KickAll);
  commands_tx.try_send(HostCommand::KickAll);
  // Registration, then one save per rekey answered. A second rekey sent at once would carry the
  // old secret, which the relay refuses: there would be one answer only.
  ASSERT_TRUE(rt::testing::eventually([&] { return store.saved().size() == 3; }));
  std::this_thread::sleep_for(700ms);  // a third answer would have come by now
  stop();
  auto saves = store.saved();
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_NE(saves[1]->secret, saves[0]->secret);
  EXPECT_NE(saves[2]->secret, saves[1]->secret);
  EXPECT_EQ(saves[2]->code, code);
  EXPECT_FALSE(slot.rekey_pending);
  EXPECT_EQ(slot.code, saves[2]);

  // The last secret is the one the relay keeps: a resume gets the same code and saves nothing.
  start();
  EXPECT_EQ(wait_code(), code);
  stop();
  EXPECT_EQ(store.saved().size(), 3u);
  const std::string text = logs.text();
  for (const auto& s : saves) expect_not_logged(text, s->secret);
}

TEST_F(Runner, AnUnconfirmedRekeyIsCarriedIntoTheNextRegistration) {
  use_relay(std::make_unique<RelayProcess>(std::vector<std::string>{"--withhold-rekeyed"}));
  SessionLogs logs;
  start();
  const std::uint32_t code = wait_code();
  commands_tx.try_send(HostCommand::KickAll);
  ASSERT_TRUE(rt::testing::eventually([&] {
    return logs.text().find("command from the local user") != std::string::npos;
  }));
  std::this_thread::sleep_for(100ms);
  stop();  // the connection is lost before any answer
  EXPECT_TRUE(slot.rekey_pending);

  start();
  EXPECT_EQ(wait_code(), code);
  ASSERT_TRUE(rt::testing::eventually([&] { return store.saved().size() == 2; }));
  stop();
  auto saves = store.saved();
  EXPECT_EQ(saves[1]->code, code);
  EXPECT_NE(saves[1]->secret, saves[0]->secret);
  EXPECT_FALSE(slot.rekey_pending);
  const std::string text = logs.text();
  EXPECT_NE(text.find("the server changed this host's secret while registering"), std::string::npos) << text;
  for (const auto& s : saves) expect_not_logged(text, s->secret);
}

TEST_F(Runner, NewCodeWaitsForSessionsOnlyWhileThereAreAny) {
  // No session: nothing to wait for, however long the wait could be.
  in.timings.new_code_byes = 60s;
  start();
  wait_code();
  commands_tx.try_send(HostCommand::NewCode);
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(*result);
  stop();

  // A controller stuck in its handshake never ends its session: the run waits its 800 ms.
  SessionLogs logs;
  in.timings.new_code_byes = 800ms;
  start();
  const std::uint32_t code = wait_code();
  auto c = controller();
  ASSERT_TRUE(c->connect(code));
  ASSERT_TRUE(rt::testing::eventually([&] {
    return logs.text().find("controller wants to connect") != std::string::npos;
  }));
  const auto asked = std::chrono::steady_clock::now();
  commands_tx.try_send(HostCommand::NewCode);
  ASSERT_TRUE(wait_done());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 800ms);
  ASSERT_TRUE(*result);
  EXPECT_FALSE(slot.code);
}

}  // namespace
}  // namespace tessary::link::host

namespace tessary::link::host {
namespace {

using Ev = proto::InputEvent;

TEST_F(Runner, TheReaderJudgesInputLatenessAndDropsWhatANewerControllerSent) {
  SessionLogs logs;
  start();
  auto c = controller();
  ASSERT_TRUE(c->connect(wait_code()));
  ASSERT_TRUE(c->handshake().verdict);
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Hello>());
  auto batches = [&] {
    std::lock_guard lock(desktop.host->m);
    return desktop.host->input;
  };
  // Stamps on the controller's clock; 3 s behind the first one is late.
  const std::uint64_t on_time = 100'000'000, late = on_time - 3'000'000;
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{on_time, {Ev{Ev::Text{"typed-a"}}}}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{on_time, {Ev{Ev::MouseButton{proto::MouseButton{5}, true}}}}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{late, {Ev{Ev::Text{"typed-b"}}}}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{late, {Ev{Ev::Text{"typed-c"}}}}));
  c->ping(late);  // still answered while input is dropped
  ASSERT_TRUE(rt::testing::eventually([&] { return c->pongs() > 0; }));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{on_time + 1000, {Ev{Ev::Text{"typed-d"}}}}));
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{late, {Ev{Ev::Text{"typed-e"}}}}));
  ASSERT_TRUE(rt::testing::eventually([&] { return batches().size() >= 4; }));
  std::this_thread::sleep_for(100ms);
  const std::vector<std::vector<Ev>> expected{
      {Ev{Ev::Text{"typed-a"}}}, {Ev{Ev::ReleaseAll{}}}, {Ev{Ev::Text{"typed-d"}}}, {Ev{Ev::ReleaseAll{}}}};
  EXPECT_EQ(batches(), expected);
  const std::string text = logs.text();
  EXPECT_NE(text.find("dropping input that arrived too late"), std::string::npos);
  EXPECT_EQ(text.find("typed-"), std::string::npos);  // typed text never reaches a log line
}

TEST_F(Runner, AFirstFrameThatIsNoConfirmationEndsTheSession) {
  SessionLogs logs;
  start();
  auto c = controller();
  ASSERT_TRUE(c->connect(wait_code()));
  // An ordinary message (a CBOR array) where the confirmation belongs.
  ASSERT_TRUE(c->handshake(proto::encode_controller_msg(proto::ControllerMsg::Audio{true})).verdict);
  ASSERT_TRUE(rt::testing::eventually([&] {
    return logs.text().find("session failed: the controller's first frame isn't a handshake confirmation") !=
           std::string::npos;
  })) << logs.text();
  EXPECT_TRUE(status.read([](FakeStatus& s) { return s.controllers.empty(); }));
  EXPECT_EQ(logs.text().find("the controller confirmed the handshake"), std::string::npos);
}

}  // namespace
}  // namespace tessary::link::host

namespace tessary::link::host {
namespace {

// A run that ends while the local user is still asked (its sessions are aborted) leaves no
// answer waiting in the gate and no request on the status.
TEST_F(Runner, ASessionAbortedWhileAwaitingApprovalWithdrawsItsRequest) {
  gate.consent = true;
  start();
  auto c = controller();
  ASSERT_TRUE(c->connect(wait_code()));
  auto r = c->handshake();
  ASSERT_TRUE(r.verdict) << r.error;
  ASSERT_TRUE(c->wait_for<proto::HostMsg::AwaitingApproval>());
  ASSERT_TRUE(rt::testing::eventually([&] {
    return status.read([](FakeStatus& s) { return s.requests.size(); }) == 1;
  }));
  const std::uint64_t id = status.read([](FakeStatus& s) { return s.requests[0].session_id; });
  ASSERT_TRUE(gate.waiting(id));
  stop();
  EXPECT_FALSE(gate.waiting(id));
  EXPECT_TRUE(status.read([](FakeStatus& s) { return s.requests.empty(); }));
}

TEST_F(Runner, ARefusedHandshakeIsLoggedAndTheSessionLeavesNoTrace) {
  SessionLogs logs;
  gate.policy = AccessPolicy::Pairing;  // and this controller isn't paired
  start();
  auto c = controller();
  ASSERT_TRUE(c->connect(wait_code()));
  auto r = c->handshake();
  EXPECT_FALSE(r.verdict && !r.verdict->refusal);
  ASSERT_TRUE(rt::testing::eventually([&] {
    return logs.text().find("controller not admitted: ") != std::string::npos;
  })) << logs.text();
  EXPECT_TRUE(status.read([](FakeStatus& s) { return s.controllers.empty() && s.requests.empty(); }));
  EXPECT_TRUE(desktop.host->call_log().empty());  // no desktop, no input thread
  std::lock_guard lock(m);
  EXPECT_FALSE(done);  // the run goes on
}

}  // namespace
}  // namespace tessary::link::host

namespace tessary::link::host {
namespace {

TEST_F(Runner, AStartedSessionOffersDirectPathsAndGivesUpAfterThreeUnansweredRounds) {
  SessionLogs logs;
  start();
  auto c = controller();
  ASSERT_TRUE(c->connect(wait_code()));
  ASSERT_TRUE(c->handshake().verdict);
  ASSERT_TRUE(rt::testing::eventually([&] {
    return logs.has("no direct path (symmetric NAT or a firewall?), staying on the relay");
  })) << logs.text();
  auto offers = c->messages_of<proto::HostMsg::Direct>();
  ASSERT_EQ(offers.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(offers[i].offer.round, i + 1);
    ASSERT_FALSE(offers[i].offer.addrs.empty());
    // The relay's view of the host comes first: the host's loopback socket.
    EXPECT_EQ(offers[i].offer.addrs[0].ip, proto::IpAddr::v4(127, 0, 0, 1));
    EXPECT_EQ(offers[i].offer.cert, offers[0].offer.cert);  // one certificate per relay connection
  }
  EXPECT_EQ(logs.count("no direct path this round"), 2u);
  // The session itself goes on over the relay.
  c->ping(1);
  ASSERT_TRUE(rt::testing::eventually([&] { return c->pongs() > 0; }));
  EXPECT_TRUE(c->messages_of<proto::HostMsg::Bye>().empty());
}

TEST_F(Runner, WithoutADirectCertificateSessionsStayOnTheRelay) {
  SessionLogs logs;
  in.direct.certificate = []() -> Result<DirectCert> { return fail("no key today"); };
  start();
  auto c = controller();
  ASSERT_TRUE(c->connect(wait_code()));
  ASSERT_TRUE(c->handshake().verdict);
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Hello>());
  EXPECT_TRUE(logs.has("direct paths are unavailable: no key today")) << logs.text();
  std::this_thread::sleep_for(500ms);  // a round would have offered by now
  EXPECT_TRUE(c->messages_of<proto::HostMsg::Direct>().empty());
  EXPECT_FALSE(logs.has("offering a direct path"));
}

TEST_F(Runner, ADirectPathThroughTheRelaysSessionCarriesMediaAndEveryFrameOnce) {
  SessionLogs logs;
  start();
  SessionController::Options o;
  o.direct = in.direct.probes;
  o.direct_connect = 2s;
  auto c = controller(o);
  ASSERT_TRUE(c->connect(wait_code()));
  ASSERT_TRUE(c->handshake().verdict);
  // Offer, answer, connection: both ends say so.
  ASSERT_TRUE(rt::testing::eventually([&] { return logs.count("direct path established") == 2; })) << logs.text();
  ASSERT_TRUE(c->paths().current_path());
  // Media moves once the direct path has echoed three probes; video follows it there.
  ASSERT_TRUE(rt::testing::eventually([&] { return c->direct_video_records() > 20; })) << logs.text();
  EXPECT_TRUE(logs.has("video and audio switch paths"));

  // The controller's control frames go on both paths; the host takes each once.
  const std::uint64_t t0 = 100'000'000;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(c->send(proto::ControllerMsg::Input{t0 + i, {Ev{Ev::Key{"KeyA", i % 2 == 0}}}}));
  auto batches = [&] {
    std::lock_guard lock(desktop.host->m);
    return desktop.host->input.size();
  };
  ASSERT_TRUE(rt::testing::eventually([&] { return batches() >= 5; }));
  // The host's control frames too: one Bye, one offer of the one round.
  commands_tx.try_send(HostCommand::KickAll);
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Bye>());
  std::this_thread::sleep_for(200ms);  // a second copy would have come by now
  EXPECT_EQ(batches(), 5u);
  EXPECT_EQ(c->messages_of<proto::HostMsg::Bye>().size(), 1u);
  auto offers = c->messages_of<proto::HostMsg::Direct>();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].offer.round, 1u);
  // Every video record came once, and the switch skipped none.
  EXPECT_EQ(c->repeated_video_records(), 0u);
  EXPECT_EQ(c->video_gaps(), 0u);
  // The session's end closes its direct connection: the controller hears it from the host.
  ASSERT_TRUE(rt::testing::eventually([&] { return logs.has("direct path closed: "); })) << logs.text();
  EXPECT_TRUE(logs.has("(code 0): closed")) << logs.text();
}

}  // namespace
}  // namespace tessary::link::host
