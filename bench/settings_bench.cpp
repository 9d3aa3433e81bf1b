// Settings reads as the service makes them on every request: a number and a text, of a value
// that exists and of one that does not, from the Entries store (service mode).
//   bench_settings [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry/Registry.h"
#include "service/gateway/RequestSettings.h"
#include "service/gateway/SettingsSource.h"
#include "settings/Settings.h"
#include "settings/SettingsTable.h"

namespace {

// A registry of its own in a temporary folder, with a few settings in place.
class BenchRegistry {
 public:
  BenchRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qg-bench-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    setenv("QUILLGATE_REGISTRY", folder_.c_str(), 1);
    RegReloadHives();
    SelectSettingsStore(SettingsStore::Entries);
    WriteEntryInt("Connection", "useProxy", 1);
    WriteEntryString("Connection", "ProxyAddress", "proxy.example");
    WriteEntryInt("SpecialRequests", "entries", 3);
    for (int i = 0; i < 3; ++i) WriteEntryString("SpecialRequests", "request" + std::to_string(i), "host");
  }
  ~BenchRegistry() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

BenchRegistry& Registry() {
  static BenchRegistry registry;
  return registry;
}

void BM_ReadIntExisting(benchmark::State& state) {
  Registry();
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingInt("Connection", "useProxy", 0));
}

void BM_ReadIntMissing(benchmark::State& state) {
  Registry();
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingInt("Connection", "proxyExceptionChoice", 0));
}

void BM_ReadStringExisting(benchmark::State& state) {
  Registry();
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingString("Connection", "ProxyAddress", ""));
}

void BM_ReadStringMissing(benchmark::State& state) {
  Registry();
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingString("Connection", "proxyExceptions", ""));
}

void BM_ReadStringMissingKey(benchmark::State& state) {
  Registry();
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingString("Nowhere", "value", ""));
}

// A typed read through its declaration, as the code makes it.
void BM_ReadDeclared(benchmark::State& state) {
  Registry();
  for (auto _ : state) benchmark::DoNotOptimize(Read(kUseProxy));
}

// Everything one browser request reads, read afresh: the proxy settings, the tunnel ports, the
// limits, the admission list, the status host and the special-request table (three entries here).
void BM_RequestSettings(benchmark::State& state) {
  Registry();
  for (auto _ : state) benchmark::DoNotOptimize(RequestSettings::Read());
}

// The same as a request takes it: the gateway's snapshot, read again only when a hive's change
// counter has moved (here it never does).
void BM_SettingsSnapshot(benchmark::State& state) {
  Registry();
  static SettingsSource source;
  for (auto _ : state) benchmark::DoNotOptimize(source.Current());
}

}  // namespace

BENCHMARK(BM_ReadDeclared);
BENCHMARK(BM_RequestSettings);
BENCHMARK(BM_RequestSettings)->Threads(8)->UseRealTime();
BENCHMARK(BM_SettingsSnapshot);
BENCHMARK(BM_SettingsSnapshot)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadIntExisting);
BENCHMARK(BM_ReadIntMissing);
BENCHMARK(BM_ReadStringExisting);
BENCHMARK(BM_ReadStringMissing);
BENCHMARK(BM_ReadStringMissingKey);
BENCHMARK(BM_ReadIntExisting)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
