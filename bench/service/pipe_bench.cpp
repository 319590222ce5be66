// The pipe's readers on the longest lines they meet in use: a status line with 16 controllers
// and a saveDevices line with 50 devices, each beside nlohmann::json::parse of the same line
// (the goal: the strict reader at most 3x the plain parse).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/service/pipe_protocol.h"

namespace {

using namespace tessary;
using namespace tessary::app::service;

std::string status_line() {
  // Every optional-looking part is filled and the names hold non-ASCII letters, so the readers go
  // through UTF-8 text as well as numbers and nested objects. The controller ids run from 1000 to
  // 1015.
  AgentStatus s;
  s.autostart = true;
  s.host.server = proto::ServerState::connected();
  s.host.code = 123456789;
  s.host.pairing = "004217";
  s.host.paired = 12;
  for (std::uint64_t i = 0; i < 16; ++i)
    s.host.controllers.push_back(
        {1000 + i, proto::Peer{"Técnico " + std::to_string(i) + " da equipa de suporte", *proto::IpAddr::parse("2001:db8::" + std::to_string(i + 1))},
         "123-456"});
  std::string line = write_agent_status(s);
  // The writer's last character is dropped, so both parsers get the bare line.
  line.pop_back();
  return line;
}

std::string devices_line() {
  std::vector<app::config::Device> list;
  for (int i = 0; i < 50; ++i) {
    app::config::Device d;
    // The step keeps all 50 codes distinct and six digits long, from 100000 to 100000 + 49 * 7919
    // = 488031.
    d.code = std::to_string(100000 + i * 7919);
    d.alias = "Computador da receção " + std::to_string(i);
    d.name = "DESKTOP-" + std::to_string(i);
    d.os = "Windows 11 Pro 23H2";
    d.resume = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    d.host_key = std::string(64, 'a');
    d.last_used = 1765000000000 + i;
    d.quality = proto::QualitySettings{};
    list.push_back(std::move(d));
  }
  std::string line = write_to_agent(ToAgent{ToAgent::SaveDevices{std::move(list)}});
  line.pop_back();
  return line;
}

void BM_StatusStrict(benchmark::State& st) {
  const std::string line = status_line();
  // The parsed result is a temporary that dies within the iteration, so the time includes freeing
  // it, in the strict and the plain variant alike.
  for (auto _ : st) benchmark::DoNotOptimize(read_agent_status(line));
  // Throughput is per input byte. Both variants of a pair parse an identical line, so their rates
  // compare directly: with the plain parse at 300 MB/s, a factor of 3 means at least 100 MB/s
  // here.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}
void BM_StatusNlohmann(benchmark::State& st) {
  const std::string line = status_line();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}
// The line is made by write_to_agent() and read back by its counterpart, once outside the loop, so
// building it isn't timed.
void BM_DevicesStrict(benchmark::State& st) {
  const std::string line = devices_line();
  for (auto _ : st) benchmark::DoNotOptimize(read_to_agent(line));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}
void BM_DevicesNlohmann(benchmark::State& st) {
  const std::string line = devices_line();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}

BENCHMARK(BM_StatusStrict);
BENCHMARK(BM_StatusNlohmann);
BENCHMARK(BM_DevicesStrict);
BENCHMARK(BM_DevicesNlohmann);

}  // namespace

BENCHMARK_MAIN();
