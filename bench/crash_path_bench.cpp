// The crash path: time from a SIGSEGV in a child process to the child's death, with 2, 16 and
// 64 threads, with the crash reporter set up (every thread held still, unwound and written) and
// without it (the kernel's own end of the process), and with 16 threads of which one blocks every
// signal (as a poll loop may) and so cannot be held still; and a stack overflow of about 100,000
// frames of one function. The child is the crash-handler tests' program; it prints the fault's
// moment on the monotonic clock just before faulting (for the overflow, just before it recurses).
// Beside it, in this process, one DWARF step of the unwinder over damaged and long call-frame
// records, with the checked reads it takes.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "quenda/crashnest/qcr_unwind_dwarf.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/tests/crash_child.h"

namespace {

long long monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The largest repeat count of a stack in the crash record under `home` (0 when none).
unsigned long long repeatCountIn(const std::filesystem::path& home) {
  unsigned long long count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home, error)) {
    if (entry.path().filename() != "signal.qcrrecord") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kKey = "\"repeat_count\":";
    for (auto at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
      count = std::max(count, std::stoull(text.substr(at + kKey.size())));
    }
  }
  return count;
}

struct CrashRun {
  // Seconds from the fault to the child's death.
  double seconds = 0;
  unsigned long long repeat_count = 0;
};

// Runs the helper with `arguments` once in a fresh home.
CrashRun crashOnce(const std::vector<std::string>& arguments) {
  char home_template[] = "/tmp/kv-crash-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) throw std::runtime_error("mkdtemp failed");
  std::vector<std::string> args{KV_CRASHNEST_SCENARIO_HELPER};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = kv::quenda::testing::childEnvironment(home);
  const std::vector<char*> argv = kv::quenda::testing::pointersTo(args), envp = kv::quenda::testing::pointersTo(env);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed");

  std::string output;
  long long fault_at = 0;
  char buffer[512];
  while (fault_at == 0) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
    const auto at = output.find("fault-at ");
    if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
      fault_at = std::stoll(output.substr(at + 9));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const long long died_at = monotonicNanoseconds();
  ::close(fds[0]);
  const unsigned long long repeat_count = repeatCountIn(home);
  std::filesystem::remove_all(home);
  if (fault_at == 0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
    throw std::runtime_error("the child did not crash as expected: " + output);
  }
  return CrashRun{static_cast<double>(died_at - fault_at) / 1e9, repeat_count};
}

// How the child runs: "" with the reporter, "bare" without it, "silent" with the reporter and one
// thread that blocks every signal.
double crashOnce(int threads, const char* mode) {
  std::vector<std::string> arguments{"threads", std::to_string(threads)};
  if (mode[0] != '\0') arguments.emplace_back(mode);
  return crashOnce(arguments).seconds;
}

void BM_CrashPathWithReporter(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(crashOnce(static_cast<int>(state.range(0)), ""));
}
BENCHMARK(BM_CrashPathWithReporter)->Arg(2)->Arg(16)->Arg(64)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CrashPathWithoutReporter(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(crashOnce(static_cast<int>(state.range(0)), "bare"));
}
BENCHMARK(BM_CrashPathWithoutReporter)->Arg(2)->Arg(16)->Arg(64)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CrashPathWithSilentThread(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(crashOnce(static_cast<int>(state.range(0)), "silent"));
}
BENCHMARK(BM_CrashPathWithSilentThread)->Arg(16)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A stack overflow of about 100,000 frames of one function on the main thread: every frame is
// unwound, the repeated ones counted ("frames": the record's repeat count).
void BM_DeepStackOverflow(benchmark::State& state, const char* mode) {
  unsigned long long frames = 0;
  for (auto _ : state) {
    std::vector<std::string> arguments{"overflow-deep"};
    if (mode[0] != '\0') arguments.emplace_back(mode);
    const CrashRun run = crashOnce(arguments);
    state.SetIterationTime(run.seconds);
    frames = run.repeat_count;
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK_CAPTURE(BM_DeepStackOverflow, WithReporter, "")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepStackOverflow, WithoutReporter, "bare")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// --- One DWARF step over damaged records -------------------------------------------------------

struct CallFrameTable {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Where the FDE starts within the bytes.
  std::size_t fde = 0;
};

// A CIE whose instructions end in `nops` bytes of DW_CFA_nop, and an FDE for 0x400000-0x400100
// after it: well formed, only long.
CallFrameTable longCIE(std::size_t nops) {
  std::vector<std::uint8_t> cie = {0, 0, 0, 0, 1, 0, 1, 0x78, 16, 0x0C, 7, 8, 0x90, 1};
  cie.resize(cie.size() + nops, 0);
  const auto cie_length = static_cast<std::uint32_t>(cie.size());
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &cie_length, 4);
  bytes.insert(bytes.end(), cie.begin(), cie.end());
  const std::size_t fde = bytes.size();
  const std::uint32_t fde_length = 4 + 8 + 8;
  const auto cie_pointer = static_cast<std::uint32_t>(fde + 4);
  const std::uint64_t start = 0x400000, range = 0x100;
  bytes.resize(fde + 4 + fde_length);
  std::memcpy(bytes.data() + fde, &fde_length, 4);
  std::memcpy(bytes.data() + fde + 4, &cie_pointer, 4);
  std::memcpy(bytes.data() + fde + 8, &start, 8);
  std::memcpy(bytes.data() + fde + 16, &range, 8);
  return {"a CIE with 64 KiB of nops", bytes, fde};
}

const std::vector<CallFrameTable>& callFrameTables() {
  static const std::vector<CallFrameTable> tables = {
      // An FDE of about 4 GB whose CIE claims 192 KiB.
      {"eleven bytes", {0x0F, 0xF5, 0xF5, 0xFF, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01}},
      // An FDE of 128 MiB that lists its instructions from the 24th byte on.
      {"twenty-eight bytes",
       {0x00, 0x10, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x10,
        0x00, 0x00, 0x16, 0x03, 0x00, 0x16, 0x00, 0x00, 0x16, 0x07, 0x00, 0x16, 0x00, 0x00}},
      longCIE(65536),
  };
  return tables;
}

// The bytes stand for a ".eh_frame" section followed by 256 KiB of readable zeros (the stack the
// registers point into, and nops to call-frame instructions that run past the section): the FDE
// is parsed with its CIE and the caller's registers computed at the function's start plus the
// first byte, as the unwinder's fuzz target does. Counter "reads": the checked reads one step
// takes.
void BM_DwarfStepOverCallFrameTable(benchmark::State& state) {
  using namespace kv::quenda;
  const CallFrameTable& table = callFrameTables()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(table.name);
  std::vector<std::uint8_t> bytes = table.bytes;
  bytes.resize(table.bytes.size() + 262144, 0);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t stack = start + table.bytes.size() + 64;
  ucontext_t registers;
  std::memset(&registers, 0, sizeof registers);
  QCRThreadContextSetStackPointer(&registers, stack);
  QCRThreadContextSetFramePointer(&registers, stack + 32);
  std::uint64_t reads = 0;
  for (auto _ : state) {
    const std::uint64_t before = QCRDwarfReadCount();
    QCRDwarfCFIRecord cfi;
    if (QCRDwarfParseCFIFromFDERecord(&cfi, start + table.fde, start + table.bytes.size())) {
      ucontext_t caller = registers;
      QCRThreadContextSetPC(&caller, cfi.fde.startAddress + table.bytes[0]);
      benchmark::DoNotOptimize(QCRDwarfUnwindComputeRegisters(&cfi, &caller));
    }
    reads = QCRDwarfReadCount() - before;
  }
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_DwarfStepOverCallFrameTable)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // No core files from the crashing children.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
