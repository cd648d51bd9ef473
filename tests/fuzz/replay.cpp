// Replays a directory of inputs through a fuzz target again and again in
// one process, without libFuzzer, and prints the pace and the resident size
// after every batch of passes: whether the target keeps its pace over many
// executions, apart from corpus growth and mutation.  The figures go to
// standard error; standard output carries whatever the target prints.
// Linked with each target as <target>_replay (supervision_add_fuzz).
//   <target>_replay <input dir> <passes> <passes per line>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

std::vector<std::vector<std::uint8_t>> read_inputs(const std::string& dir) {
    std::vector<std::vector<std::uint8_t>> inputs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <input dir> <passes> <passes per line>\n", argv[0]);
        return 2;
    }
    const auto inputs = read_inputs(argv[1]);
    const long passes = std::atol(argv[2]);
    const long per_line = std::atol(argv[3]);
    if (inputs.empty() || passes <= 0 || per_line <= 0) {
        std::fprintf(stderr, "no inputs in %s, or passes not positive\n", argv[1]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    double cpu_start = seconds(CLOCK_PROCESS_CPUTIME_ID);
    double wall_start = seconds(CLOCK_MONOTONIC);
    long executions = 0;
    for (long pass = 1; pass <= passes; ++pass) {
        for (const auto& input : inputs) {
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        executions += static_cast<long>(inputs.size());
        if (pass % per_line == 0) {
            const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
            const double wall = seconds(CLOCK_MONOTONIC);
            const double batch = static_cast<double>(per_line * static_cast<long>(inputs.size()));
            std::fprintf(stderr, "pass %ld executions %ld exec/CPU-s %.0f exec/s %.0f rss %ld MB\n", pass, executions,
                         batch / (cpu - cpu_start), batch / (wall - wall_start), resident_mb());
            cpu_start = cpu;
            wall_start = wall;
        }
    }
    return 0;
}
