// Speed of the registry store: counter increments as the detection statistics make them, single-
// threaded and from two threads, against two baselines measured in the same run on the same
// store: reading one value, and a plain write of one value (one write transaction). Once a
// counter is set up, an increment is an atomic addition in the shared counter file, so one
// detection's count (BM_OpenIncrementClose: open the key, count, close) costs no transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/Registry.h"

namespace ql::platform {
namespace {

constexpr const char kKey[] = "SOFTWARE\\QLBench\\Stats\\Browser\\Detected";

RegistryKey OpenCounters() {
  std::optional<RegistryKey> k = RegistryKey::Create(RegHive::LocalMachine, kKey, KEY_ALL_ACCESS);
  if (!k) throw std::runtime_error("registry store cannot be opened");
  return std::move(*k);
}

void BM_QueryValue(benchmark::State& state) {
  RegistryKey k = OpenCounters();
  k.SetDword("Read", 1);
  for (auto _ : state) benchmark::DoNotOptimize(k.Query("Read"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryValue)->UseRealTime();

void BM_SetDword(benchmark::State& state) {
  RegistryKey k = OpenCounters();
  std::uint32_t n = 0;
  for (auto _ : state) k.SetDword("Written", ++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetDword)->UseRealTime();

// One key object kept open, every thread counting the same value.
void BM_IncrementDword(benchmark::State& state) {
  RegistryKey k = OpenCounters();
  for (auto _ : state) benchmark::DoNotOptimize(k.IncrementDword("Domains"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncrementDword)->Threads(1)->Threads(2)->UseRealTime();

// As the engine counts a detection: open (or create) the key, increment, close.
void BM_OpenIncrementClose(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpenCounters().IncrementDword("URLs"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenIncrementClose)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace ql::platform

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("ql_registry_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  ql::platform::SetRegistryStorePath((dir / "registry.db").string());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
