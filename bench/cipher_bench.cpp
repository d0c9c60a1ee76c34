// Speed of the list cipher: DecryptStream throughput as the list reader uses it, against two
// baselines over the same bytes measured in the same run (a plain XOR pass, and the byte-serial
// EncryptStep loop alone), and the key set-up a reader pays per file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/ListCipher.h"
#include "crypto/MemoryStream.h"
#include "crypto/kvoSapphire2.h"

namespace ql {
namespace {

const std::string kKeyText(kDefaultListKeyHex);

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// DecryptStream proper: one keyed cipher over a memory stream already holding the file, in
// place. Setting up the stream (a fresh copy of the bytes) is not timed.
void BM_DecryptStream(benchmark::State& state) {
  const std::string cipher = Bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    MemoryStream stream(cipher);
    TSapphire sapphire(kKeyText, "SAPPHIRE320");
    state.ResumeTiming();
    sapphire.DecryptStream(&stream, nullptr, stream.Size());
    benchmark::DoNotOptimize(stream.Bytes().data());
  }
  SetBytes(state);
}

// What the list reader pays per file once its bytes are read: key set-up, a stream holding a
// copy of the bytes, DecryptStream, and the plain text handed back.
void BM_DecipherListBytes(benchmark::State& state) {
  const std::string cipher = Bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string plain = DecipherListBytes(cipher, kKeyText);
    benchmark::DoNotOptimize(plain.data());
  }
  SetBytes(state);
}

// Baseline: one copy and one XOR pass over the same bytes, the least any decipher must do.
void BM_BaselineXorPass(benchmark::State& state) {
  const std::string cipher = Bytes(static_cast<std::size_t>(state.range(0)));
  std::string out(cipher.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), cipher.data(), cipher.size());
    for (char& c : out) c = static_cast<char>(c ^ 0x5A);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

// Baseline: the byte-serial Sapphire step alone, without chaining, streams or key set-up.
void BM_BaselineEncryptStepLoop(benchmark::State& state) {
  const std::string data = Bytes(static_cast<std::size_t>(state.range(0)));
  std::string out(data.size(), '\0');
  SapphireState s{};
  SetFixedStartState(s);
  for (auto _ : state) {
    for (std::size_t i = 0; i < data.size(); ++i)
      out[i] = static_cast<char>(s.EncryptStep(static_cast<std::uint8_t>(data[i])));
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

// Key set-up per file: THash_Sapphire320 over the key text, the key schedule, the vector.
void BM_KeySetup(benchmark::State& state) {
  for (auto _ : state) {
    TSapphire sapphire(kKeyText, "SAPPHIRE320");
    benchmark::DoNotOptimize(sapphire.Vector().data());
  }
}

constexpr std::int64_t kMB = 1 << 20;
BENCHMARK(BM_DecryptStream)->Arg(kMB)->Arg(50 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecipherListBytes)->Arg(kMB)->Arg(50 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineXorPass)->Arg(kMB)->Arg(50 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineEncryptStepLoop)->Arg(kMB)->Arg(50 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeySetup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ql

BENCHMARK_MAIN();
