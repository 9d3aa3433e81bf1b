// Settings reads as the service makes them on every request: a number and a text, of a value
// that exists and of one that does not, from the Entries store (service mode).
//   bench_settings [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry/Registry.h"
#include "settings/Settings.h"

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

}  // namespace

BENCHMARK(BM_ReadIntExisting);
BENCHMARK(BM_ReadIntMissing);
BENCHMARK(BM_ReadStringExisting);
BENCHMARK(BM_ReadStringMissing);
BENCHMARK(BM_ReadStringMissingKey);
BENCHMARK(BM_ReadIntExisting)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
